// The shared drawing objects (sampler, descriptor sets, pipeline layouts, shader modules, the pack
// pipeline) and the lazily built cache of graphics pipeline variants.
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "render_vk/vk_backend.h"
#include "render_vk/vk_choice.h"
#include "render_vk/spirv/blit_frag.h"
#include "render_vk/spirv/blit_vert.h"
#include "render_vk/spirv/geo_frag.h"
#include "render_vk/spirv/geo_vert.h"
#include "render_vk/spirv/pack_comp.h"
#include "render_vk/spirv/tex_frag.h"
#include "render_vk/spirv/tex_vert.h"

namespace {

// Logs the message and returns false, so a failing step can report and leave in one return
// statement.
bool fail(const char* message) {
  vk_log(message);
  return false;
}

VkShaderModule make_module(const uint32_t* code, size_t bytes) { return vk_make_shader_module(code, bytes); }

// Writes *out only on success, so after a failure the caller's handle keeps the value it had. The
// text in failed is logged as it stands.
bool make_set_layout(const VkDescriptorSetLayoutBinding* bindings, uint32_t n, VkDescriptorSetLayout* out,
                     const char* failed) {
  VkDescriptorSetLayoutCreateInfo ci{};
  ci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  ci.bindingCount = n;
  ci.pBindings = bindings;
  VkDescriptorSetLayout l = VK_NULL_HANDLE;
  if (g_vk.fn.vkCreateDescriptorSetLayout(g_vk.device, &ci, nullptr, &l) != VK_SUCCESS) return fail(failed);
  *out = l;
  return true;
}

// Builds a layout with at most one descriptor set and exactly one push constant range that starts
// at offset 0. Passing null for set gives a layout without descriptors, as the geo pipelines use.
// *out is written only on success.
bool make_layout(const VkDescriptorSetLayout* set, VkShaderStageFlags stages, uint32_t push_bytes,
                 VkPipelineLayout* out, const char* name) {
  // Vulkan requires vkCmdPushConstants to name every stage of the range it touches, so code that
  // pushes through this layout has to pass the same stage flags and stay within push_bytes.
  const VkPushConstantRange range{stages, 0, push_bytes};
  VkPipelineLayoutCreateInfo ci{};
  ci.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  ci.setLayoutCount = set ? 1 : 0;
  ci.pSetLayouts = set;
  ci.pushConstantRangeCount = 1;
  ci.pPushConstantRanges = &range;
  VkPipelineLayout l = VK_NULL_HANDLE;
  if (g_vk.fn.vkCreatePipelineLayout(g_vk.device, &ci, nullptr, &l) != VK_SUCCESS) return fail(name);
  *out = l;
  return true;
}

// Takes one set from g_vk.descriptor_pool, so the pool has to exist first. Unlike the two helpers
// above it logs nothing on failure; the caller does that.
bool alloc_set(VkDescriptorSetLayout layout, VkDescriptorSet* out) {
  VkDescriptorSetAllocateInfo ai{};
  ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  ai.descriptorPool = g_vk.descriptor_pool;
  ai.descriptorSetCount = 1;
  ai.pSetLayouts = &layout;
  VkDescriptorSet set = VK_NULL_HANDLE;
  if (g_vk.fn.vkAllocateDescriptorSets(g_vk.device, &ai, &set) != VK_SUCCESS) return false;
  *out = set;
  return true;
}

}  // namespace

// Returns a null handle on failure and logs nothing, so callers test the result. The caller owns
// the module and has to destroy it.
VkShaderModule vk_make_shader_module(const uint32_t* code, size_t bytes) {
  VkShaderModuleCreateInfo ci{};
  ci.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  // Vulkan counts codeSize in bytes, not in 32-bit words, and requires a multiple of 4.
  ci.codeSize = bytes;
  ci.pCode = code;
  VkShaderModule m = VK_NULL_HANDLE;
  if (g_vk.fn.vkCreateShaderModule(g_vk.device, &ci, nullptr, &m) != VK_SUCCESS) return VK_NULL_HANDLE;
  return m;
}

// Fills g_vk in dependency order: set layouts before the sets and pipeline layouts, the sampler
// before the descriptor writes, layout_pack before the pack pipeline. The mirror and vram image
// views have to exist already, because step 5 writes them into descriptor sets. On failure it
// returns false at once and what was already made stays in g_vk; vk_destroy_pipeline_objects tests
// each handle for null and so can release a half-built state.
bool vk_create_pipeline_objects() {
  VkBackendState& s = g_vk;
  const VkEntryPoints& f = s.fn;
  // 1: the sampler.
  VkSamplerCreateInfo si{};
  si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
  // Nearest filtering returns stored texels unchanged, with no mixing of neighbours.
  si.magFilter = si.minFilter = VK_FILTER_NEAREST;
  si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
  si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  VkSampler sampler = VK_NULL_HANDLE;
  if (f.vkCreateSampler(s.device, &si, nullptr, &sampler) != VK_SUCCESS) return fail("sampler failed");
  s.sampler = sampler;
  // 2: descriptor-set layouts.
  const VkDescriptorSetLayoutBinding frag_image{0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1,
                                                VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
  // The pack shader reads through binding 0 and uses binding 1 as a storage image; the writes in
  // step 5 have to match these numbers and types.
  const VkDescriptorSetLayoutBinding pack[2] = {
      {0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
      {1, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr}};
  if (!make_set_layout(&frag_image, 1, &s.dsl_tex, "dsl tex") ||
      !make_set_layout(&frag_image, 1, &s.dsl_blit, "dsl blit") || !make_set_layout(pack, 2, &s.dsl_pack, "dsl pack"))
    return false;
  // 3: the descriptor pool.
  const VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 66},
                                         {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1}};
  VkDescriptorPoolCreateInfo pi{};
  pi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  // One tex set and one pack set leave 64 sets for the blit ring. The sampler count follows the
  // same sum, 1 + 1 + 64 = 66, as each set holds one combined image sampler. A larger kVkBlitRing
  // needs both figures raised.
  pi.maxSets = 66;
  pi.poolSizeCount = 2;
  pi.pPoolSizes = sizes;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  if (f.vkCreateDescriptorPool(s.device, &pi, nullptr, &pool) != VK_SUCCESS) return fail("desc pool");
  s.descriptor_pool = pool;
  // 4: the sets.
  if (!alloc_set(s.dsl_tex, &s.tex_set) || !alloc_set(s.dsl_pack, &s.pack_set)) return fail("desc set alloc");
  // The blit sets are only allocated here; their image has to be written before a draw uses them.
  for (int i = 0; i < kVkBlitRing; ++i)
    if (!alloc_set(s.dsl_blit, &s.blit_sets[i])) return fail("blit set alloc");
  s.blit_ring_next = 0;
  // 5: the fixed contents of the tex and pack sets.
  const VkDescriptorImageInfo mirror_sampled{s.sampler, s.mirror.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  const VkDescriptorImageInfo vram_sampled{s.sampler, s.vram.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  const VkDescriptorImageInfo mirror_storage{VK_NULL_HANDLE, s.mirror.view, VK_IMAGE_LAYOUT_GENERAL};
  VkWriteDescriptorSet w[3]{};
  // Common values for the three writes. dstBinding stays 0 from the zero initialisation, which is
  // right for the first two; the third overrides both binding and type.
  for (auto& x : w) {
    x.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    x.descriptorCount = 1;
    x.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  }
  w[0].dstSet = s.tex_set;
  w[0].pImageInfo = &mirror_sampled;
  w[1].dstSet = s.pack_set;
  w[1].pImageInfo = &vram_sampled;
  w[2].dstSet = s.pack_set;
  w[2].dstBinding = 1;
  w[2].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
  w[2].pImageInfo = &mirror_storage;
  // The image infos are locals, which is enough because Vulkan reads them during this call and
  // keeps no pointer to them.
  f.vkUpdateDescriptorSets(s.device, 3, w, 0, nullptr);
  // 6: pipeline layouts.
  const VkShaderStageFlags vf = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
  // The byte counts are the push constant sizes: 12 for geo and pack, 48 for tex and blit. They
  // have to cover the push constant blocks the shaders declare.
  if (!make_layout(nullptr, VK_SHADER_STAGE_VERTEX_BIT, 12, &s.layout_geo, "pl geo") ||
      !make_layout(&s.dsl_tex, vf, 48, &s.layout_tex, "pl tex") ||
      !make_layout(&s.dsl_blit, vf, 48, &s.layout_blit, "pl blit") ||
      !make_layout(&s.dsl_pack, VK_SHADER_STAGE_COMPUTE_BIT, 12, &s.layout_pack, "pl pack"))
    return false;
  // 7: the six graphics modules; every result is checked (a failed create leaves its handle null).
  s.geo_vert = make_module(kSpirv_geo_vert, sizeof kSpirv_geo_vert);
  s.geo_frag = make_module(kSpirv_geo_frag, sizeof kSpirv_geo_frag);
  s.tex_vert = make_module(kSpirv_tex_vert, sizeof kSpirv_tex_vert);
  s.tex_frag = make_module(kSpirv_tex_frag, sizeof kSpirv_tex_frag);
  s.blit_vert = make_module(kSpirv_blit_vert, sizeof kSpirv_blit_vert);
  s.blit_frag = make_module(kSpirv_blit_frag, sizeof kSpirv_blit_frag);
  if (!s.geo_vert || !s.geo_frag || !s.tex_vert || !s.tex_frag || !s.blit_vert || !s.blit_frag)
    return fail("shader module failed");
  // 8: the pack pipeline; its module is only needed while the pipeline is made.
  VkShaderModule pack_module = make_module(kSpirv_pack_comp, sizeof kSpirv_pack_comp);
  if (!pack_module) return fail("pack module failed");
  VkComputePipelineCreateInfo ci{};
  ci.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
  ci.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  ci.stage.module = pack_module;
  ci.stage.pName = "main";
  ci.layout = s.layout_pack;
  VkPipeline pipeline = VK_NULL_HANDLE;
  const VkResult r = f.vkCreateComputePipelines(s.device, VK_NULL_HANDLE, 1, &ci, nullptr, &pipeline);
  // Runs before the result is tested, so the module is released on both the success and the
  // failure path.
  f.vkDestroyShaderModule(s.device, pack_module, nullptr);
  if (r != VK_SUCCESS) return fail("pack pipeline failed");
  s.pack_pipeline = pipeline;
  return true;
}

// Destroys what vk_create_pipeline_objects and vk_get_pipeline made. Vulkan requires that no
// pending GPU work still uses these objects. Every destroyed handle is set to null, so a second
// call finds nothing to destroy and the create function can fill the state again.
void vk_destroy_pipeline_objects() {
  VkBackendState& s = g_vk;
  const VkEntryPoints& f = s.fn;
  VkDevice d = s.device;
  // Variants are built on demand, so many slots may still be null.
  for (VkPipeline& p : s.pipelines) {
    if (p) f.vkDestroyPipeline(d, p, nullptr);
    p = VK_NULL_HANDLE;
  }
  if (s.pack_pipeline) f.vkDestroyPipeline(d, s.pack_pipeline, nullptr);
  for (VkShaderModule* m : {&s.geo_vert, &s.geo_frag, &s.tex_vert, &s.tex_frag, &s.blit_vert, &s.blit_frag}) {
    if (*m) f.vkDestroyShaderModule(d, *m, nullptr);
    *m = VK_NULL_HANDLE;
  }
  for (VkPipelineLayout* l : {&s.layout_geo, &s.layout_tex, &s.layout_blit, &s.layout_pack}) {
    if (*l) f.vkDestroyPipelineLayout(d, *l, nullptr);
    *l = VK_NULL_HANDLE;
  }
  if (s.descriptor_pool) f.vkDestroyDescriptorPool(d, s.descriptor_pool, nullptr);  // frees its sets
  for (VkDescriptorSetLayout* l : {&s.dsl_tex, &s.dsl_blit, &s.dsl_pack}) {
    if (*l) f.vkDestroyDescriptorSetLayout(d, *l, nullptr);
    *l = VK_NULL_HANDLE;
  }
  if (s.sampler) f.vkDestroySampler(d, s.sampler, nullptr);
  s.pack_pipeline = VK_NULL_HANDLE;
  s.descriptor_pool = VK_NULL_HANDLE;
  // The sets went away with their pool; only the stale handles need clearing.
  s.tex_set = s.pack_set = VK_NULL_HANDLE;
  std::memset(s.blit_sets, 0, sizeof s.blit_sets);
  s.sampler = VK_NULL_HANDLE;
}

// Builds one graphics pipeline from the caller's varying parts plus fixed state: triangle lists,
// filled, no culling, one sample, subpass 0. It neither caches nor logs; a null result means
// failure, and the caller owns the pipeline.
VkPipeline vk_create_pipeline(const VkPipelineShaderStageCreateInfo stages[2],
                              const VkPipelineVertexInputStateCreateInfo& vin,
                              const VkPipelineDepthStencilStateCreateInfo* ds,
                              const VkPipelineColorBlendStateCreateInfo& cb, const VkDynamicState* dyn,
                              uint32_t dyn_count, VkPipelineLayout layout, VkRenderPass pass) {
  VkPipelineInputAssemblyStateCreateInfo ia{};
  ia.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
  ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  VkPipelineViewportStateCreateInfo vp{};
  vp.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
  // Only the counts are given, without viewport or scissor rectangles, so dyn has to list both as
  // dynamic state and the command buffer has to set them before drawing.
  vp.viewportCount = 1;
  vp.scissorCount = 1;
  VkPipelineRasterizationStateCreateInfo rs{};
  rs.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
  rs.polygonMode = VK_POLYGON_MODE_FILL;
  // Triangles of either winding are drawn, so frontFace discards nothing.
  rs.cullMode = VK_CULL_MODE_NONE;
  rs.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
  rs.lineWidth = 1.0f;
  VkPipelineMultisampleStateCreateInfo ms{};
  ms.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
  ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  VkPipelineDynamicStateCreateInfo dy{};
  dy.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
  dy.dynamicStateCount = dyn_count;
  dy.pDynamicStates = dyn;
  VkGraphicsPipelineCreateInfo gi{};
  gi.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
  gi.stageCount = 2;
  gi.pStages = stages;
  gi.pVertexInputState = &vin;
  gi.pInputAssemblyState = &ia;
  gi.pViewportState = &vp;
  gi.pRasterizationState = &rs;
  gi.pMultisampleState = &ms;
  // May be null, which Vulkan permits when the subpass has no depth or stencil attachment.
  gi.pDepthStencilState = ds;
  gi.pColorBlendState = &cb;
  gi.pDynamicState = &dy;
  gi.layout = layout;
  gi.renderPass = pass;
  gi.subpass = 0;
  VkPipeline p = VK_NULL_HANDLE;
  if (g_vk.fn.vkCreateGraphicsPipelines(g_vk.device, VK_NULL_HANDLE, 1, &gi, nullptr, &p) != VK_SUCCESS)
    return VK_NULL_HANDLE;
  return p;
}

// Looks up the variant for this combination and builds it on first use. Kind 0 selects the geo
// shaders and layout, 1 the tex ones, anything else the blit ones. The cache keeps ownership, so
// callers must not destroy the result, and they have to handle null.
VkPipeline vk_get_pipeline(int kind, int blend, int stencil, int colour_write_off) {
  VkBackendState& s = g_vk;
  const int index = vk_pipeline_index(kind, blend, stencil, colour_write_off);
  // The readiness test comes before the cache lookup, so even a variant that is already built is
  // withheld while drawing is not ready.
  if (index < 0 || !s.gpu_drawing_ready) return VK_NULL_HANDLE;
  if (s.pipelines[index]) return s.pipelines[index];
  // A blend type the cache reserves but the console lacks draws as blend type 0.
  const int b = blend <= 4 ? blend : 0;

  VkShaderModule vs = kind == 0 ? s.geo_vert : kind == 1 ? s.tex_vert : s.blit_vert;
  VkShaderModule fs = kind == 0 ? s.geo_frag : kind == 1 ? s.tex_frag : s.blit_frag;
  VkPipelineShaderStageCreateInfo stages[2]{};
  for (int i = 0; i < 2; ++i) {
    stages[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[i].pName = "main";
  }
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = vs;
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = fs;

  // The offsets describe the vertex bytes: position-sized pair at 0, then four floats at 8, ending
  // at byte 24. The stride and the code that writes the vertices have to agree with this.
  const VkVertexInputBindingDescription geo_binding{0, kVkUntexturedStride, VK_VERTEX_INPUT_RATE_VERTEX};
  const VkVertexInputAttributeDescription geo_attrs[2] = {{0, 0, VK_FORMAT_R32G32_SFLOAT, 0},
                                                          {1, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 8}};
  const VkVertexInputBindingDescription tex_binding{0, kVkTexturedStride, VK_VERTEX_INPUT_RATE_VERTEX};
  // Eight tightly packed attributes; the last, one float at 72, ends at byte 76. Changing one size
  // shifts all later offsets, and the locations have to match the vertex shader inputs.
  const VkVertexInputAttributeDescription tex_attrs[8] = {
      {0, 0, VK_FORMAT_R32G32_SFLOAT, 0},        {1, 0, VK_FORMAT_R32G32_SFLOAT, 8},
      {2, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 16}, {3, 0, VK_FORMAT_R32G32_SFLOAT, 32},
      {4, 0, VK_FORMAT_R32G32_SFLOAT, 40},       {5, 0, VK_FORMAT_R32G32_SFLOAT, 48},
      {6, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 56}, {7, 0, VK_FORMAT_R32_SFLOAT, 72}};
  // For the blit kind both counts stay 0, so its vertex shader gets no vertex buffer input.
  VkPipelineVertexInputStateCreateInfo vin{};
  vin.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
  if (kind == 0) {
    vin.vertexBindingDescriptionCount = 1;
    vin.pVertexBindingDescriptions = &geo_binding;
    vin.vertexAttributeDescriptionCount = 2;
    vin.pVertexAttributeDescriptions = geo_attrs;
  } else if (kind == 1) {
    vin.vertexBindingDescriptionCount = 1;
    vin.pVertexBindingDescriptions = &tex_binding;
    vin.vertexAttributeDescriptionCount = 8;
    vin.pVertexAttributeDescriptions = tex_attrs;
  }
  // Stencil bit 0 carries the mask bit.
  VkStencilOpState st{};
  st.failOp = VK_STENCIL_OP_KEEP;
  st.depthFailOp = VK_STENCIL_OP_KEEP;
  st.compareMask = 1;
  st.writeMask = 1;
  // Mode 0 draws everywhere and stores the reference value in bit 0. The reference is dynamic
  // state, so one variant serves both values of the bit.
  if (stencil == 0) {
    st.compareOp = VK_COMPARE_OP_ALWAYS;
    st.passOp = VK_STENCIL_OP_REPLACE;
  } else {
    st.compareOp = VK_COMPARE_OP_EQUAL;
    // Mode 1 draws where the bit equals the reference and leaves it alone. Other modes flip it
    // after a pass: with reference 0, the first fragment on a pixel holding 0 passes and turns it
    // to 1, so a second fragment there fails.
    st.passOp = stencil == 1 ? VK_STENCIL_OP_KEEP : VK_STENCIL_OP_INVERT;
  }
  VkPipelineDepthStencilStateCreateInfo ds{};
  ds.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
  // The depth test stays off through the zero initialisation, so only the stencil decides.
  ds.stencilTestEnable = VK_TRUE;
  // Both faces get the same rules because culling is off and either winding can arrive.
  ds.front = st;
  ds.back = st;
  VkPipelineColorBlendAttachmentState att{};
  // With colour writes off the draw still updates the stencil bit, as the stencil state does not
  // depend on this mask.
  att.colorWriteMask = colour_write_off ? 0u
                                        : VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                                              VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
  float constant = 1.0f;
  if (b != 0) {
    att.blendEnable = VK_TRUE;
    // Alpha is not mixed: the source alpha replaces the stored one in every blend type.
    att.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    att.dstAlphaBlendFactor = VK_BLEND_FACTOR_ZERO;
    att.alphaBlendOp = VK_BLEND_OP_ADD;
    att.colorBlendOp = VK_BLEND_OP_ADD;
    switch (b) {
      case 1:  // 0.5 B + 0.5 F
        // With B = 0.8 and F = 0.4 this gives 0.4 + 0.2 = 0.6.
        att.srcColorBlendFactor = att.dstColorBlendFactor = VK_BLEND_FACTOR_CONSTANT_ALPHA;
        constant = 0.5f;
        break;
      case 2:  // B + F
        att.srcColorBlendFactor = att.dstColorBlendFactor = VK_BLEND_FACTOR_ONE;
        break;
      case 3:  // B - F
        att.srcColorBlendFactor = att.dstColorBlendFactor = VK_BLEND_FACTOR_ONE;
        // Reverse subtract computes destination minus source; the plain subtract operation would
        // give F - B.
        att.colorBlendOp = VK_BLEND_OP_REVERSE_SUBTRACT;
        break;
      default:  // B + 0.25 F
        // Only the source is scaled: B = 0.2 and F = 0.8 give 0.2 + 0.2 = 0.4.
        att.srcColorBlendFactor = VK_BLEND_FACTOR_CONSTANT_ALPHA;
        att.dstColorBlendFactor = VK_BLEND_FACTOR_ONE;
        constant = 0.25f;
        break;
    }
  }
  VkPipelineColorBlendStateCreateInfo cb{};
  cb.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
  cb.attachmentCount = 1;
  cb.pAttachments = &att;
  // The factors above read only the alpha constant; the value has no effect in blend types that
  // use no constant factor.
  for (float& c : cb.blendConstants) c = constant;
  // These three are not baked in, so they have to be set in the command buffer before a draw with
  // any variant.
  const VkDynamicState dyn[3] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR,
                                 VK_DYNAMIC_STATE_STENCIL_REFERENCE};
  const VkPipelineLayout layout = kind == 0 ? s.layout_geo : kind == 1 ? s.layout_tex : s.layout_blit;
  const VkPipeline p = vk_create_pipeline(stages, vin, &ds, cb, dyn, 3, layout, s.vram_render_pass);
  // A failure leaves the slot null, so the next request for this variant tries to build it again.
  if (!p) {
    vk_log("graphics pipeline create failed");
    return VK_NULL_HANDLE;
  }
  // Stored under the index of the requested blend, not the substituted b, so a reserved blend type
  // gets its own entry even though its state equals that of type 0.
  s.pipelines[index] = p;
  ++s.pipelines_created;
  return p;
}
