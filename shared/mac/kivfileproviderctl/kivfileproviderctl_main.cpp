// kivfileproviderctl: lists and removes the product's File Provider domains and enumerates a
// domain's items through the extension (`kivfileproviderctl --help`). Standard output holds the
// JSON document of the command (after the line about preserved content of a removal); the domain
// helper's records go to standard error.
#include <boost/core/null_deleter.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/make_shared.hpp>
#include <iostream>
#include <string>
#include <vector>

#include "shared/logging/logger.h"
#include "shared/logging/logsink.h"
#include "shared/mac/kivfileproviderctl/kivfileproviderctl.h"

int main(int argc, char** argv) {
  kiv::logging::Logger logger(kiv::logging::Level::info);
  auto backend = boost::make_shared<boost::log::sinks::text_ostream_backend>();
  backend->add_stream(boost::shared_ptr<std::ostream>(&std::clog, boost::null_deleter()));
  backend->auto_flush(true);
  kiv::logging::LogSink<boost::log::sinks::text_ostream_backend> standardError(backend);
  return kiv::ctl::run(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
