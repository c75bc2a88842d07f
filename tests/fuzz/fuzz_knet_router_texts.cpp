// What a router sends during discovery: SSDP answers, device descriptions and SOAP answers (XML).
#include <cstdint>
#include <string>

#include "net/knet_discovery.h"

// Runs the SSDP location reader, the description parser and the XML text reader over one input;
// c_str() ends each text at the first zero byte.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size > 2047 ? 2047 : size);
  char loc[512];
  if (knet_ssdp_location(text.c_str(), loc, sizeof loc)) knet_ssdp_location_trusted(loc, (10u << 24) | 1u);
  const std::string whole(reinterpret_cast<const char*>(data), size);
  char control[512], service[96];
  knet_upnp_parse_description(whole.c_str(), "http://10.0.0.1:5000/desc/root.xml", control, sizeof control, service,
                              sizeof service);
  char ext[64];
  knet_xml_text(whole.c_str(), "NewExternalIPAddress", ext, sizeof ext);
  char tiny[2];
  knet_xml_text(whole.c_str(), "a", tiny, sizeof tiny);
  return 0;
}
