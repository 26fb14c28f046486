// The File Provider form of the record factory; the engine makes exactly one.
//
// For now it adds nothing to BaseFleFactory; the extension's records come with the factory
// itself.
#pragma once

#include "tarnel/filesystem/filelevelevent/baseflefactory.h"

namespace kiv {

class FpeFleFactory : public BaseFleFactory {};

}  // namespace kiv
