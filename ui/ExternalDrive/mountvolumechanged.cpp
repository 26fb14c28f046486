/*
 * Writes one mountVolumeChanged message by hand through the Thrift client's output protocol,
 * because whether the UUID field is present carries meaning.
 */
#include "ui/ExternalDrive/mountvolumechanged.h"

namespace kiv::ui {

void sendMountVolumeChanged(UIToSyncConnection& client, const std::optional<std::string>& volumeUUID,
                            bool preserveUnsyncedContent) {
  namespace proto = apache::thrift::protocol;
  // The generated client writes every field; this message must be able to leave the first out.
  client.call([&](uiipc::UIToSyncClient& c) {
    const auto out = c.getOutputProtocol();
    out->writeMessageBegin("mountVolumeChanged", proto::T_ONEWAY, 0);
    out->writeStructBegin("UIToSync_mountVolumeChanged_args");
    // An absent field and an empty string are different messages, so nothing at all is written for
    // nullopt.
    if (volumeUUID) {
      out->writeFieldBegin("volume_uuid", proto::T_STRING, 1);
      out->writeString(*volumeUUID);
      out->writeFieldEnd();
    }
    out->writeFieldBegin("preserve_unsynced_content", proto::T_BOOL, 2);
    out->writeBool(preserveUnsyncedContent);
    out->writeFieldEnd();
    // The stop marker ends the field list; a reader would otherwise look for another field.
    out->writeFieldStop();
    out->writeStructEnd();
    out->writeMessageEnd();
    out->getTransport()->writeEnd();
    // One-way means no reply is awaited, so the flush is the last step.
    out->getTransport()->flush();
  });
}

}  // namespace kiv::ui
