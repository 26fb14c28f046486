// The fake module's extension, made for the domain the host names (fpfake.cpp); its entry
// (fpfakeentry.cpp) is compiled once per ABI version the tests load.
#pragma once

#include <memory>

#include "platform/fileprovider/extension.h"

namespace kiv_fpfake {

std::shared_ptr<kiv::platform::fileprovider::ReplicatedExtension> makeExtension(
    const kiv::platform::fileprovider::Domain& domain, kiv::platform::fileprovider::Host& host);

}  // namespace kiv_fpfake
