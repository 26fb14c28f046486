// The older product's leftovers in the signed-in user's own account, which only that user can
// remove: the registration of its Finder extension, its defaults domain and its keychain item,
// each undone by running the system's tool as the user.
#pragma once

namespace kiv::ui {

struct KivSyncUserUninstall {
  // The three steps in order, each waited for; their results are not used and a tool that cannot
  // run is only logged.
  static void run();
  // Whether the tool ran and exited with status 0.
  static bool disableFinderExtension();
  static bool removeUserDefaults();
};

}  // namespace kiv::ui
