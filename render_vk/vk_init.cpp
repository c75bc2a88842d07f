// Loading the Vulkan loader through SDL, the instance, the device and the back end's teardown.
#include <SDL3/SDL.h>
#include <SDL3/SDL_vulkan.h>

#include <cstdio>
#include <cstring>

#include "render_vk/vk_backend.h"
#include "render_vk/vk_choice.h"

// The back end's shared state, with the settings whose defaults are not zero. They can be changed
// before vk_init, and clear_state carries the current values through a teardown instead of
// returning to these.
VkBackendState g_vk = [] {
  VkBackendState s{};
  s.internal_scale = 1;
  s.present_mode_flag = 1;
  s.aspect_num = 4;
  s.aspect_den = 3;
  s.netplay_override = -1;
  return s;
}();

namespace {
// The draw state's defaults, set once before anything else runs.
const bool s_draw_defaults = [] {
  // Relies on g_vk being defined above in the same source file: C++ initialises such objects in
  // order of definition, so the defaults are written into a finished object.
  vk_reset_draw_state();
  return true;
}();
}  // namespace

void vk_log(const char* message) {
  // The flush below pushes the line out at once, even when stdout is buffered into a pipe or file.
  std::printf("corvael: vulkan: %s\n", message);
  std::fflush(stdout);
}

void vk_log_skip_once(VkSkipCause cause, const char* message) {
  // One flag per cause, so a failure that recurs on each flush does not flood the output.
  // clear_state drops the flags, so a back end brought up again can report the cause once more.
  if (g_vk.skip_logged[cause]) return;
  g_vk.skip_logged[cause] = true;
  vk_log(message);
}

void vk_set_display_aspect(int num, int den) {
  // Both parts must be positive; a pair such as 16:0 selects 4:3 rather than keeping the previous
  // ratio.
  if (num > 0 && den > 0) {
    g_vk.aspect_num = num;
    g_vk.aspect_den = den;
  } else {
    g_vk.aspect_num = 4;
    g_vk.aspect_den = 3;
  }
}

void vk_set_present_mode_flag(int value) { g_vk.present_mode_flag = value; }

void vk_set_scale(int scale) {
  // A scale outside 1-4 is ignored and the earlier one stays. Drawing uses target_scale, so this
  // value alone does not resize what is being drawn to.
  if (scale >= 1 && scale <= 4) g_vk.internal_scale = scale;
}
int vk_get_scale() { return g_vk.internal_scale; }
void vk_set_cpu_vram(uint16_t* vram) { g_vk.cpu_vram = vram; }

namespace {

// A forced failure of `step` (tests only), or the result of the step itself.
bool step_ok(int step, bool ok) { return ok && g_vk.fail_step != step; }

// Returns false so that a failing step can log and leave in one statement.
bool fail(const char* message) {
  vk_log(message);
  return false;
}

bool missing(const char* name) {
  char line[96];
  // snprintf cuts an overlong name to fit the line and still terminates it.
  std::snprintf(line, sizeof line, "missing %s", name);
  return fail(line);
}

// Back to "not initialised": every handle null, every state flag false; the settings stay.
void clear_state() {
  // Everything meant to outlive a teardown is copied out here and put back below. A new setting
  // needs both halves, or the assignment of an empty state in between erases it.
  const int scale = g_vk.internal_scale, flag = g_vk.present_mode_flag;
  const int an = g_vk.aspect_num, ad = g_vk.aspect_den;
  uint16_t* cpu_vram = g_vk.cpu_vram;
  auto caps_override = g_vk.surface_caps_override;
  const int fail_step = g_vk.fail_step;
  const uint32_t created = g_vk.pipelines_created;
  const VkDrawState draw = g_vk.draw;
  const int netplay_override = g_vk.netplay_override;
  auto canvas_source = g_vk.canvas_source;
  auto present_report = g_vk.present_report;
  const bool refuse_second = g_vk.staging_refuse_second;
  // Also drops the entry points, so nothing may be called through them until the next vk_init has
  // looked them up.
  g_vk = VkBackendState{};
  // Needed even though the draw state is restored right after: it also sets the wide selection and
  // the wide buffers' keys to -1, where the empty state would not. It must precede the restore,
  // since it overwrites the draw state.
  vk_reset_draw_state();
  g_vk.draw = draw;
  g_vk.netplay_override = netplay_override;
  g_vk.canvas_source = canvas_source;
  g_vk.present_report = present_report;
  g_vk.staging_refuse_second = refuse_second;
  g_vk.internal_scale = scale;
  g_vk.present_mode_flag = flag;
  g_vk.aspect_num = an;
  g_vk.aspect_den = ad;
  g_vk.cpu_vram = cpu_vram;
  g_vk.surface_caps_override = caps_override;
  g_vk.fail_step = fail_step;
  g_vk.pipelines_created = created;
}

// Destroys whatever exists, in the reverse order of creation. Safe on a half-built back end.
void destroy_everything() {
  VkBackendState& s = g_vk;
  const VkEntryPoints& f = s.fn;
  // Comes first, so that the watch is off before the objects go.
  vk_watch_window_size(false);
  if (s.device) {
    // Vulkan forbids destroying objects that submitted work still uses, so the device has to be
    // idle before the first destroy call.
    f.vkDeviceWaitIdle(s.device);
    vk_submit_wait();
    vk_wide_destroy_all();
    vk_destroy_present_objects();
    vk_free_cpu_frame_image();
    vk_destroy_staging_pool();
    vk_destroy_pipeline_objects();
    vk_destroy_render_targets();
    // The null checks cover a start that failed midway through the slots, where later slots were
    // never filled.
    for (int i = 0; i < kVkFrameSlots; ++i) {
      if (s.image_available[i]) f.vkDestroySemaphore(s.device, s.image_available[i], nullptr);
      if (s.render_finished[i]) f.vkDestroySemaphore(s.device, s.render_finished[i], nullptr);
      if (s.frame_fence[i]) f.vkDestroyFence(s.device, s.frame_fence[i], nullptr);
    }
    vk_destroy_swapchain();
    // The pools and the device go last, because the objects above belong to the device.
    if (s.work_pool) f.vkDestroyCommandPool(s.device, s.work_pool, nullptr);
    if (s.main_pool) f.vkDestroyCommandPool(s.device, s.main_pool, nullptr);  // frees the frame buffers
    f.vkDestroyDevice(s.device, nullptr);
  }
  // Outside the device block, since a start can fail after the instance exists but before the
  // device does. The entry point is tested too: the lookup of instance commands may have stopped
  // short of it.
  if (s.surface && f.vkDestroySurfaceKHR) f.vkDestroySurfaceKHR(s.instance, s.surface, nullptr);
  if (s.instance && f.vkDestroyInstance) f.vkDestroyInstance(s.instance, nullptr);
  // Leaves null handles behind, so a repeated teardown finds nothing to destroy and vk_init can
  // try again.
  clear_state();
}

// Runs the numbered start-up steps in order and returns false at the first failure, leaving the
// cleanup to vk_init. Handles enter the shared state only once they are valid, or are destroyed on
// the spot; that is what lets destroy_everything go by null checks. fail_step forces the failure
// of a chosen step.
bool init_steps(SDL_Window* window) {
  VkBackendState& s = g_vk;
  VkEntryPoints& f = s.fn;
  s.window = window;
  // 1-3: the loader and the global commands.
  if (!step_ok(1, SDL_Vulkan_LoadLibrary(nullptr))) return fail("SDL_Vulkan_LoadLibrary failed (no Vulkan ICD?)");
  auto gipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(SDL_Vulkan_GetVkGetInstanceProcAddr());
  if (!step_ok(2, gipa != nullptr)) return fail("no vkGetInstanceProcAddr from SDL");
#define CORVAEL_VK_LOOKUP(name)                                                          \
  f.name = reinterpret_cast<PFN_##name>(gipa(nullptr, #name));                           \
  if (!f.name) return missing(#name);
  // Global commands are looked up with a null instance, because no instance exists yet; the
  // instance commands need the real one further down.
  CORVAEL_VK_GLOBAL_FNS(CORVAEL_VK_LOOKUP)
#undef CORVAEL_VK_LOOKUP
  if (s.fail_step == 3) return missing("vkCreateInstance");

  // 4-5: the instance with the window system's extensions (at most 16).
  Uint32 ext_count = 0;
  // The array belongs to SDL and must not be freed.
  const char* const* exts = SDL_Vulkan_GetInstanceExtensions(&ext_count);
  if (!step_ok(4, exts != nullptr)) return fail("SDL_Vulkan_GetInstanceExtensions failed");
  if (ext_count > 16) ext_count = 16;
  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = "corvael";
  app.apiVersion = VK_MAKE_API_VERSION(0, 1, 1, 0);
  VkInstanceCreateInfo ici{};
  ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  ici.pApplicationInfo = &app;
  ici.enabledExtensionCount = ext_count;
  ici.ppEnabledExtensionNames = exts;
  VkInstance instance = VK_NULL_HANDLE;
  // A forced failure leaves a valid instance that is not yet in the shared state.
  // destroy_everything would miss it, so it is destroyed here.
  if (!step_ok(5, f.vkCreateInstance(&ici, nullptr, &instance) == VK_SUCCESS)) {
    if (instance && f.vkDestroyInstance) f.vkDestroyInstance(instance, nullptr);
    return fail("vkCreateInstance failed");
  }
  s.instance = instance;

  // 6: instance-level commands.
#define CORVAEL_VK_LOOKUP(name)                                                          \
  f.name = reinterpret_cast<PFN_##name>(gipa(s.instance, #name));                        \
  if (!f.name) return missing(#name);
  // Stops at the first missing command, which leaves later entries null; the teardown tests the
  // instance-level pointers it uses for that reason.
  CORVAEL_VK_INSTANCE_FNS(CORVAEL_VK_LOOKUP)
#undef CORVAEL_VK_LOOKUP
  if (s.fail_step == 6) return missing("vkDestroyInstance");

  // 7: the window surface.
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  const bool surface_ok = SDL_Vulkan_CreateSurface(window, s.instance, nullptr, &surface);
  // Stored before the forced-failure test, unlike the instance, so the regular teardown destroys
  // the surface.
  s.surface = surface_ok ? surface : VK_NULL_HANDLE;
  if (!step_ok(7, surface_ok)) return fail("SDL_Vulkan_CreateSurface failed");

  // 8: physical device and queue family.
  if (s.fail_step == 8) return fail("no Vulkan physical devices");
  // Needs the surface from step 7, because a queue family qualifies by being able to present to
  // it.
  if (!vk_pick_device()) return false;

  // 9-10: the device, its commands and its queue.
  const float priority = 1.0f;
  VkDeviceQueueCreateInfo qci{};
  qci.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  qci.queueFamilyIndex = s.queue_family;
  qci.queueCount = 1;
  qci.pQueuePriorities = &priority;
  // The one device extension asked for; the swapchain of step 12 depends on it.
  const char* dev_ext = VK_KHR_SWAPCHAIN_EXTENSION_NAME;
  VkDeviceCreateInfo dci{};
  dci.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  dci.queueCreateInfoCount = 1;
  dci.pQueueCreateInfos = &qci;
  dci.enabledExtensionCount = 1;
  dci.ppEnabledExtensionNames = &dev_ext;
  VkDevice device = VK_NULL_HANDLE;
  if (f.vkCreateDevice(s.physical_device, &dci, nullptr, &device) != VK_SUCCESS) return fail("vkCreateDevice failed");
  s.device = device;
  // From here on destroy_everything needs the device commands; look them all up before anything
  // can fail, so the teardown never calls through a null pointer.
#define CORVAEL_VK_LOOKUP(name)                                                   \
  f.name = reinterpret_cast<PFN_##name>(f.vkGetDeviceProcAddr(s.device, #name));  \
  if (!f.name) {                                                                  \
    if (f.vkDestroyDevice) f.vkDestroyDevice(s.device, nullptr);                  \
    s.device = VK_NULL_HANDLE;                                                    \
    return missing(#name);                                                        \
  }
  // If a command is missing, the device is destroyed and its handle nulled right here.
  // destroy_everything then skips its device block, which would otherwise call through the entries
  // that were not filled.
  CORVAEL_VK_DEVICE_FNS(CORVAEL_VK_LOOKUP)
#undef CORVAEL_VK_LOOKUP
  if (s.fail_step == 9) return fail("vkCreateDevice failed");
  // Index 0 is the single queue requested above; it serves both graphics and presentation.
  f.vkGetDeviceQueue(s.device, s.queue_family, 0, &s.queue);

  // 11: command pools.
  VkCommandPoolCreateInfo pci{};
  pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  pci.queueFamilyIndex = s.queue_family;
  // Lets the frame command buffers be reset one at a time.
  pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  VkCommandPool pool = VK_NULL_HANDLE;
  if (f.vkCreateCommandPool(s.device, &pci, nullptr, &pool) != VK_SUCCESS) return fail("vkCreateCommandPool failed");
  s.main_pool = pool;
  // The same structure serves the second pool with other flags: its buffers are announced as
  // short-lived and cannot be reset individually.
  pci.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
  pool = VK_NULL_HANDLE;
  // As with the instance, a pool made before a forced failure is not in the shared state yet and
  // has to be destroyed here.
  if (!step_ok(11, f.vkCreateCommandPool(s.device, &pci, nullptr, &pool) == VK_SUCCESS)) {
    if (pool) f.vkDestroyCommandPool(s.device, pool, nullptr);
    return fail("vkCreateCommandPool(work) failed");
  }
  s.work_pool = pool;

  // 12: the swapchain.
  if (s.fail_step == 12) return fail("vkCreateSwapchainKHR failed");
  if (!vk_create_swapchain()) return false;

  // 13: the two frame command buffers.
  VkCommandBufferAllocateInfo cai{};
  cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  cai.commandPool = s.main_pool;
  cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  cai.commandBufferCount = kVkFrameSlots;
  VkCommandBuffer bufs[kVkFrameSlots] = {};
  // Allocated into a local array, so the shared slots stay null if the call fails.
  if (f.vkAllocateCommandBuffers(s.device, &cai, bufs) != VK_SUCCESS) return fail("vkAllocateCommandBuffers failed");
  for (int i = 0; i < kVkFrameSlots; ++i) s.frame_cmd[i] = bufs[i];

  // 14: per-slot synchronisation.
  VkSemaphoreCreateInfo sci{};
  sci.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
  VkFenceCreateInfo fci{};
  fci.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  // Fences start signalled so that a wait on a slot never submitted returns at once instead of
  // blocking forever.
  fci.flags = VK_FENCE_CREATE_SIGNALED_BIT;
  for (int i = 0; i < kVkFrameSlots; ++i) {
    VkSemaphore a = VK_NULL_HANDLE, b = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    // Each creation is attempted only if the one before succeeded, and each slot gets a handle or
    // null. If the second semaphore fails, the first is stored and the fence is null, a state the
    // teardown can handle.
    const bool ok_a = f.vkCreateSemaphore(s.device, &sci, nullptr, &a) == VK_SUCCESS;
    s.image_available[i] = ok_a ? a : VK_NULL_HANDLE;
    const bool ok_b = ok_a && f.vkCreateSemaphore(s.device, &sci, nullptr, &b) == VK_SUCCESS;
    s.render_finished[i] = ok_b ? b : VK_NULL_HANDLE;
    const bool ok_f = ok_b && f.vkCreateFence(s.device, &fci, nullptr, &fence) == VK_SUCCESS;
    s.frame_fence[i] = ok_f ? fence : VK_NULL_HANDLE;
    if (!step_ok(14, ok_f)) return fail("sync object creation failed");
  }

  // 15: the VRAM image and its first clear.
  if (s.fail_step == 15) return fail("vram image create failed");
  if (!vk_create_vram_image()) return false;

  // 16: the drawing resources.
  if (s.fail_step == 16) return fail("render pass failed");
  if (!vk_create_pipelines()) return false;

  // 17.
  s.ready = true;
  // The watch starts last, when all the objects exist.
  vk_watch_window_size(true);
  vk_log("instance/device/swapchain/VRAM + raw mirror/pipelines ready");
  return true;
}

}  // namespace

// Fills one candidate record per device and lets vk_choose_device decide. It needs the instance
// and the surface, and writes the physical device, queue family and memory properties only after a
// choice was made.
bool vk_pick_device() {
  VkBackendState& s = g_vk;
  const VkEntryPoints& f = s.fn;
  uint32_t count = 0;
  f.vkEnumeratePhysicalDevices(s.instance, &count, nullptr);
  if (count == 0) return fail("no Vulkan physical devices");
  // Devices past the eighth are not considered. The second call then reports VK_INCOMPLETE, which
  // is accepted below as a success.
  if (count > kVkMaxDevices) count = kVkMaxDevices;
  VkPhysicalDevice devices[kVkMaxDevices] = {};
  const VkResult r = f.vkEnumeratePhysicalDevices(s.instance, &count, devices);
  if ((r != VK_SUCCESS && r != VK_INCOMPLETE) || count == 0) return fail("no Vulkan physical devices");
  VkDeviceCandidate candidates[kVkMaxDevices] = {};
  for (uint32_t i = 0; i < count; ++i) {
    VkPhysicalDeviceProperties props{};
    f.vkGetPhysicalDeviceProperties(devices[i], &props);
    candidates[i].type = props.deviceType;
    uint32_t families = kVkMaxFamilies;
    VkQueueFamilyProperties fam[kVkMaxFamilies] = {};
    f.vkGetPhysicalDeviceQueueFamilyProperties(devices[i], &families, fam);
    if (families > kVkMaxFamilies) families = kVkMaxFamilies;
    candidates[i].family_count = families;
    // Walk the families in order and stop at the first suitable one, as the choice rule does.
    for (uint32_t q = 0; q < families; ++q) {
      candidates[i].family_flags[q] = fam[q].queueFlags;
      VkBool32 present = VK_FALSE;
      // A failed query counts as "cannot present", so the family is passed over and the search
      // goes on.
      if (f.vkGetPhysicalDeviceSurfaceSupportKHR(devices[i], q, s.surface, &present) != VK_SUCCESS) present = VK_FALSE;
      candidates[i].family_presents[q] = present == VK_TRUE;
      if ((fam[q].queueFlags & VK_QUEUE_GRAPHICS_BIT) && present) {
        // Cuts the list after this family, because later entries are never filled. If family 0 has
        // no graphics and family 1 has graphics and presents, the count becomes 2.
        candidates[i].family_count = q + 1;
        break;
      }
    }
  }
  uint32_t device = 0, family = 0;
  if (!vk_choose_device(candidates, count, &device, &family)) return fail("no graphics+present queue family");
  s.physical_device = devices[device];
  s.queue_family = family;
  f.vkGetPhysicalDeviceMemoryProperties(s.physical_device, &s.memory_properties);
  VkPhysicalDeviceProperties props{};
  f.vkGetPhysicalDeviceProperties(s.physical_device, &props);
  std::printf("corvael: vulkan: device = %s\n", props.deviceName);
  std::fflush(stdout);
  return true;
}

bool vk_init(SDL_Window* window) {
  // A second call while the device exists changes nothing and ignores its window argument.
  if (g_vk.device) return g_vk.ready;  // already up
  if (init_steps(window)) return true;
  // Undoes a partial start, so a failed call leaves no handles and can be repeated.
  destroy_everything();
  return false;
}

void vk_shutdown() {
  // Nothing is left to do after a failed start, since vk_init has already torn it down.
  if (!g_vk.device) return;
  destroy_everything();
}
