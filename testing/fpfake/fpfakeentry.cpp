// The entry of the fake module: the extension of fpfake.cpp under the ABI version this object is
// compiled for (KIV_FPFAKE_ABI_VERSION, the host's own by default).
#include "platform/fileprovider/extension.h"
#include "testing/fpfake/fpfake.h"

#ifndef KIV_FPFAKE_ABI_VERSION
#define KIV_FPFAKE_ABI_VERSION kiv::platform::fileprovider::kExtensionAbiVersion
#endif

extern "C" __attribute__((visibility("default"))) const kiv::platform::fileprovider::ExtensionEntry*
kiv_fp_extension_entry() {
  static const kiv::platform::fileprovider::ExtensionEntry kEntry{KIV_FPFAKE_ABI_VERSION,
                                                                  &kiv_fpfake::makeExtension};
  return &kEntry;
}
