// The File Provider form of the record factory; the engine makes exactly one.
#pragma once

#include "tarnel/filesystem/filelevelevent/baseflefactory.h"

namespace kiv {

class FpeFleFactory : public BaseFleFactory {};

}  // namespace kiv
