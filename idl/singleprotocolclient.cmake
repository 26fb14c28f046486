# Gives one generated concurrent client a constructor from its protocol alone, which
# makes the client's own synchronisation object; the engine builds its clients that way.
# cmake -DHEADER=<gen-cpp/Service.h> -DSERVICE=<Service> -P singleprotocolclient.cmake
file(READ "${HEADER}" text)
set(prot "std::shared_ptr< ::apache::thrift::protocol::TProtocol>")
set(sync "::apache::thrift::async::TConcurrentClientSyncInfo")
set(generated "  ${SERVICE}ConcurrentClient(${prot} prot, std::shared_ptr< ${sync}> sync) : sync_(sync)")
set(added "  explicit ${SERVICE}ConcurrentClient(${prot} prot)\n    : ${SERVICE}ConcurrentClient(prot, std::make_shared< ${sync}>()) {}\n")
string(FIND "${text}" "${added}" done)
if(NOT done EQUAL -1)
  return()
endif()
string(FIND "${text}" "${generated}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${HEADER}: no constructor of ${SERVICE}ConcurrentClient to extend")
endif()
string(REPLACE "${generated}" "${added}${generated}" text "${text}")
file(WRITE "${HEADER}" "${text}")
