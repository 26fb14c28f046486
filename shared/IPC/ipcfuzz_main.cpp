// libFuzzer target for the read path of our channels: bytes as a peer would send them, read through
// our message-bounded transport and limited binary protocol into the generated SyncToTarnel
// processor. Any crash, sanitizer report or escape of an exception other than Thrift's own is a
// finding. Clang only, and not part of CI's build:
//   cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
//     -DKIV_BUILD_FUZZERS=ON -DKIV_BUILD_BENCHMARKS=OFF \
//     -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined"
//   ninja -C build-fuzz ipc_fuzz && build-fuzz/shared/ipc_fuzz -max_len=4096
#include <cstddef>
#include <cstdint>
#include <memory>

#include <thrift/Thrift.h>
#include <thrift/transport/TBufferTransports.h>

#include "SyncToTarnel.h"
#include "shared/IPC/ipctransport.h"
#include "shared/IPC/messageboundedtransport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using apache::thrift::transport::TMemoryBuffer;
  static const auto processor =
      std::make_shared<kiv::SyncToTarnelProcessor>(std::make_shared<kiv::SyncToTarnelNull>());
  static const auto protocols = kiv::ipc::createProtocolFactory();

  auto incoming = std::make_shared<TMemoryBuffer>(const_cast<std::uint8_t*>(data),
                                                  static_cast<std::uint32_t>(size), TMemoryBuffer::OBSERVE);
  auto input = std::make_shared<kiv::ipc::MessageBoundedTransport>(incoming, kiv::ipc::kBufferBytes,
                                                                   kiv::ipc::createConfiguration());
  auto output = std::make_shared<TMemoryBuffer>();
  auto inputProtocol = protocols->getProtocol(input);
  auto outputProtocol = protocols->getProtocol(output);
  try {
    while (processor->process(inputProtocol, outputProtocol, nullptr)) {
      output->resetBuffer();
    }
  } catch (const apache::thrift::TException&) {
    // The connection would end here, which is the expected outcome of most inputs.
  }
  return 0;
}
