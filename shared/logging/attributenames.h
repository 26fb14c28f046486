// The names of the attributes our records carry, looked up once and never destroyed. Looking a
// name up by its text reads boost.log's table of names, which the process frees as it exits while
// threads that outlive main may still be logging; a looked-up name is a number and needs no table.
#pragma once

#include <boost/log/attributes/attribute_name.hpp>

namespace kiv::logging::names {

const boost::log::attribute_name& file();
const boost::log::attribute_name& line();
const boost::log::attribute_name& function();
const boost::log::attribute_name& severity();
const boost::log::attribute_name& timeStamp();
const boost::log::attribute_name& threadId();

}  // namespace kiv::logging::names
