/*
 * Turns the states and failures handed to it into two fields, a toggle value and a request state,
 * and derives from them what the window enables and which progress text it shows. After
 * construction, writes go through two setters that compare first and call the single observer only
 * on a real difference. A report that changes both fields therefore calls the observer twice,
 * first with the new toggle and the old state. The constructor's value stays fixed as the baseline
 * for Save and as the value that failures restore.
 */
#include "ui/KnownFolderRedirection/knownfolderredirectionviewmodel.h"

#include "shared/logging/lumlog.h"
#include "ui/Model/knownfolderredirectionstrings.h"

namespace kiv::ui {

using State = KnownFolderRedirectionState;

KnownFolderRedirectionViewModel::KnownFolderRedirectionViewModel(bool initialState)
    : isKnownFolderRedirectionActive_(initialState), initialState_(initialState) {}

void KnownFolderRedirectionViewModel::setKnownFolderRedirectionActive(bool active) {
  if (active != isKnownFolderRedirectionActive_) {
    isKnownFolderRedirectionActive_ = active;
    changed();
  }
}

void KnownFolderRedirectionViewModel::setState(State state) {
  if (state != state_) {
    state_ = state;
    changed();
  }
}

bool KnownFolderRedirectionViewModel::isInProgress() const {
  return state_ == State::claiming || state_ == State::releasing;
}

bool KnownFolderRedirectionViewModel::isToggleButtonDisabled() const {
  return isInProgress() || state_ == State::unavailable;
}

// Returned by reference, so the empty text is a static that outlives the call; states other than
// the two in-progress ones give it.
const std::string& KnownFolderRedirectionViewModel::progressMessage() const {
  static const std::string empty;
  switch (state_) {
    case State::releasing:
      return KnownFolderRedirectionStrings::stoppingMessage();
    case State::claiming:
      return KnownFolderRedirectionStrings::settingUpMessage();
    default:
      return empty;
  }
}

// With a model made with false and an idle state, turning the toggle on enables Save, and turning
// it back off disables it again.
bool KnownFolderRedirectionViewModel::isSaveDisabled() const {
  return isKnownFolderRedirectionActive_ == initialState_ || isInProgress() || state_ == State::unavailable;
}

void KnownFolderRedirectionViewModel::handleStateChange(std::int32_t state) {
  LUM_LOG_INFO << "ViewModel received state change: " << state;
  switch (state) {
    case knownfoldersync::kUnavailable:
      setKnownFolderRedirectionActive(false);
      setState(State::unavailable);
      break;
    case knownfoldersync::kAvailable:
      setKnownFolderRedirectionActive(false);
      setState(State::idle);
      break;
    case knownfoldersync::kClaiming:
      setKnownFolderRedirectionActive(true);
      setState(State::claiming);
      break;
    case knownfoldersync::kRedirected:
      setKnownFolderRedirectionActive(true);
      setState(State::redirected);
      break;
    // Changes the state alone: the toggle keeps its value here, whereas handleError() puts it back
    // to the baseline.
    case knownfoldersync::kError:
      LUM_LOG_ERROR << "handleStateChange called with .ERROR \u2014 use handleError(_:) instead";
      setState(State::error);
      break;
    // An unknown number leaves both fields as they were, so the observer is not called.
    default:
      LUM_LOG_WARNING << "Unknown folder sync state: " << state;
      break;
  }
}

// The error state counts neither as in progress nor as unavailable, so the toggle can be used
// again at once; Save stays disabled until the toggle differs from the restored value.
void KnownFolderRedirectionViewModel::handleError(std::int32_t errorCode) {
  LUM_LOG_ERROR << "ViewModel received error: " << errorCode;
  setKnownFolderRedirectionActive(initialState_);
  setState(State::error);
}

void KnownFolderRedirectionViewModel::handleEnableRequestFailure() {
  setKnownFolderRedirectionActive(initialState_);
  setState(State::error);
}

void KnownFolderRedirectionViewModel::handleDisableRequestFailure() {
  setKnownFolderRedirectionActive(initialState_);
  setState(State::error);
}

void KnownFolderRedirectionViewModel::changed() {
  if (observer_) {
    observer_();
  }
}

}  // namespace kiv::ui
