// The meeting point of the unit pages and the mixer windows: the device page opens a unit's
// mixer windows through OpenMixerWindow, and the main frame passes the mixer notifications of a
// unit on and closes the mixer windows when the unit pages go.
#pragma once

#include "OstrelDriver.h"
#include "OstrelProtocol.h"

// The two mixer windows of a unit.
inline constexpr int CPL_MIXER_HARDWARE_INPUTS = 0;
inline constexpr int CPL_MIXER_SOFTWARE_OUTPUTS = 1;

// Makes `client` (the main client, not owned) the connection through which the mixer windows
// owned by the main window `frame` find their units; the frame calls it once it has its window.
// Each unit's two mixer windows are made, hidden, the first time one of them is opened.
void AttachMixerWindows(HWND frame, OstrelDriver& client);

// Opens the mixer window of kind `mixerKind` (CPL_MIXER_*) of the unit `key`, owned by
// `owner`: a visible window stays as it is, a hidden one builds its content and shows.
void OpenMixerWindow(HWND owner, const OstrelDeviceKey& key, int mixerKind);

class FormMixer;
// The mixer window of kind `mixerKind` of the unit `key` owned by the main window `frame`; null
// before the first open.
FormMixer* FindMixerWindow(HWND frame, const OstrelDeviceKey& key, int mixerKind);

// A mixer notification of the unit `key` (3050 rebuild, 3051 output gains, 3052 cross points)
// for its mixer windows, the software outputs first; a hidden window ignores it.
void NotifyMixerWindows(const OstrelDeviceKey& key, DWORD notificationCode);

// Destroys the mixer windows of every unit (the page tree is rebuilt or the frame ends).
void CloseMixerWindows();
