// The serving halves of the menu-bar channels as the generated processors build them, with a log
// of handler failures. A two-way call whose handler throws is answered with an exception reply
// (so the caller never waits for a reply that will not come); a one-way call gets no reply, even
// when it arrives as a two-way message; a two-way method gets its reply even when it arrives as a
// one-way message; an unknown method gets an exception reply of code 1 with the request's
// sequence id. The log names methods only, never arguments: those can hold sign-in codes and the
// user's answers.
#pragma once

#include <thrift/TProcessor.h>

#include <memory>

#include "SyncToUI.h"
#include "UIToSync.h"

namespace kiv::ui {

// The menu-bar application's processor of the sync application's calls.
std::shared_ptr<apache::thrift::TProcessor> makeSyncToUIProcessor(std::shared_ptr<uiipc::SyncToUIIf> handler);

// The sync application's processor of the menu-bar application's calls (its stand-ins use it).
std::shared_ptr<apache::thrift::TProcessor> makeUIToSyncProcessor(std::shared_ptr<uiipc::UIToSyncIf> handler);

}  // namespace kiv::ui
