// The control panel's resources: string table, icons drawn here as pixel arrays, menus, the
// accelerator table, the command bar's toolbar and the dialog templates of the pages.
#include "Resources.h"

#include <array>
#include <cstddef>
#include <iterator>

#include "resource.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Strings
// ---------------------------------------------------------------------------------------------

constexpr ui::StringResource kStrings[] = {
    {IDS_PROGRAM_TITLE, u"Tavorn Control Panel"},
    {ATL_IDS_IDLEMESSAGE, u"Ready"},
};

// ---------------------------------------------------------------------------------------------
// Icons: 16 by 16 pixels, 0xAARRGGBB, drawn from simple shapes
// ---------------------------------------------------------------------------------------------

constexpr int kIconSize = 16;
using IconPixels = std::array<DWORD, kIconSize * kIconSize>;

// One shape painted over what is there: a filled rectangle or disc (in pixel centres).
struct Shape {
  enum Kind { Rect, Disc } kind;
  int x0, y0, x1, y1;  // Rect: inclusive corners; Disc: centre (x0, y0) and radius x1
  DWORD color;
};

template <size_t N>
constexpr IconPixels Paint(const Shape (&shapes)[N]) {
  IconPixels pixels{};
  for (const Shape& shape : shapes)
    for (int y = 0; y < kIconSize; ++y)
      for (int x = 0; x < kIconSize; ++x) {
        bool inside = false;
        if (shape.kind == Shape::Rect) {
          inside = x >= shape.x0 && x <= shape.x1 && y >= shape.y0 && y <= shape.y1;
        } else {
          // Twice the coordinates, so that the centre may sit between pixels.
          const int dx = 2 * x + 1 - 2 * shape.x0;
          const int dy = 2 * y + 1 - 2 * shape.y0;
          inside = dx * dx + dy * dy <= 4 * shape.x1 * shape.x1;
        }
        if (inside) pixels[static_cast<size_t>(y * kIconSize + x)] = shape.color;
      }
  return pixels;
}

constexpr DWORD kWhite = 0xFFFFFFFFu;
constexpr DWORD kNavy = 0xFF1F3A70u;
constexpr DWORD kTeal = 0xFF168C8Cu;
constexpr DWORD kGreen = 0xFF2E9E4Au;
constexpr DWORD kOrange = 0xFFE08A1Eu;
constexpr DWORD kGrey = 0xFF707880u;
constexpr DWORD kRed = 0xFFC83232u;

// The program: a navy tile with a white T.
constexpr Shape kProgramShapes[] = {
    {Shape::Rect, 1, 1, 14, 14, kNavy},
    {Shape::Rect, 3, 3, 12, 5, kWhite},
    {Shape::Rect, 7, 5, 8, 12, kWhite},
};
// Information pages (status, driver): a grey disc with a white i.
constexpr Shape kInfoShapes[] = {
    {Shape::Disc, 8, 8, 7, 0, kGrey},
    {Shape::Rect, 7, 3, 8, 4, kWhite},
    {Shape::Rect, 7, 6, 8, 12, kWhite},
};
// ASIO channel pages: three green level bars.
constexpr Shape kChannelShapes[] = {
    {Shape::Rect, 2, 8, 4, 14, kGreen},
    {Shape::Rect, 7, 4, 9, 14, kGreen},
    {Shape::Rect, 12, 1, 14, 14, kGreen},
};
// Devices: an orange box with two white sockets.
constexpr Shape kDeviceShapes[] = {
    {Shape::Rect, 1, 4, 14, 12, kOrange},
    {Shape::Disc, 5, 8, 2, 0, kWhite},
    {Shape::Disc, 11, 8, 2, 0, kWhite},
};
// Settings pages: a teal disc with a white notch, a dial.
constexpr Shape kSettingsShapes[] = {
    {Shape::Disc, 8, 8, 7, 0, kTeal},
    {Shape::Disc, 8, 8, 3, 0, kWhite},
    {Shape::Rect, 7, 1, 8, 5, kWhite},
};

constexpr IconPixels kProgramIcon = Paint(kProgramShapes);
constexpr IconPixels kInfoIcon = Paint(kInfoShapes);
constexpr IconPixels kChannelIcon = Paint(kChannelShapes);
constexpr IconPixels kDeviceIcon = Paint(kDeviceShapes);
constexpr IconPixels kSettingsIcon = Paint(kSettingsShapes);

constexpr ui::IconResource kIcons[] = {
    {IDR_MAINFRAME, kIconSize, kIconSize, kProgramIcon.data()},
    {IDI_DRIVER_INFO, kIconSize, kIconSize, kInfoIcon.data()},
    {IDI_ASIO_CHANNELS, kIconSize, kIconSize, kChannelIcon.data()},
    {IDI_DEVICES, kIconSize, kIconSize, kDeviceIcon.data()},
    {IDI_SETTINGS, kIconSize, kIconSize, kSettingsIcon.data()},
};

// ---------------------------------------------------------------------------------------------
// Menus, accelerators, toolbar
// ---------------------------------------------------------------------------------------------

using ui::MenuItemResource;
constexpr MenuItemResource kMainMenu[] = {
    {MenuItemResource::Popup, 0, u"&File"},
    {MenuItemResource::Command, ID_APP_EXIT, u"E&xit"},
    {MenuItemResource::EndPopup, 0, nullptr},
    {MenuItemResource::Popup, 0, u"&Help"},
    {MenuItemResource::Command, ID_APP_ABOUT, u"&About Tavorn Control Panel..."},
    {MenuItemResource::EndPopup, 0, nullptr},
};
constexpr MenuItemResource kTrayMenu[] = {
    {MenuItemResource::Popup, 0, u"Tray"},
    {MenuItemResource::Command, ID_TRAY_OPEN, u"&Open Control Panel"},
    {MenuItemResource::Separator, 0, nullptr},
    {MenuItemResource::Command, ID_APP_EXIT, u"E&xit"},
    {MenuItemResource::EndPopup, 0, nullptr},
};
constexpr ui::MenuResource kMenus[] = {
    {IDR_MAINFRAME, kMainMenu, static_cast<UINT>(std::size(kMainMenu))},
    {IDR_TRAYMENU, kTrayMenu, static_cast<UINT>(std::size(kTrayMenu))},
};

// Ctrl+Q ends the program, as the exit command does.
constexpr ACCEL kMainAccelerators[] = {
    {FVIRTKEY | FCONTROL, 'Q', ID_APP_EXIT},
};
constexpr ui::AcceleratorResource kAccelerators[] = {
    {IDR_MAINFRAME, kMainAccelerators, static_cast<UINT>(std::size(kMainAccelerators))},
};

// The command bar's images, side by side: a red door mark for Exit, the information disc for
// About.
constexpr Shape kExitShapes[] = {
    {Shape::Rect, 3, 1, 12, 14, kRed},
    {Shape::Rect, 5, 3, 10, 12, kWhite},
    {Shape::Rect, 8, 7, 9, 8, kRed},
};
constexpr IconPixels kExitImage = Paint(kExitShapes);
constexpr std::array<DWORD, 2 * kIconSize * kIconSize> Strip(const IconPixels& first, const IconPixels& second) {
  std::array<DWORD, 2 * kIconSize * kIconSize> pixels{};
  for (size_t y = 0; y < kIconSize; ++y)
    for (size_t x = 0; x < kIconSize; ++x) {
      pixels[y * 2 * kIconSize + x] = first[y * kIconSize + x];
      pixels[y * 2 * kIconSize + kIconSize + x] = second[y * kIconSize + x];
    }
  return pixels;
}
constexpr auto kToolBarStrip = Strip(kExitImage, kInfoIcon);
constexpr WORD kToolBarCommands[] = {ID_APP_EXIT, 0, ID_APP_ABOUT};
constexpr ui::ToolBarResource kToolBars[] = {
    {IDR_MAINFRAME, kIconSize, kIconSize, kToolBarStrip.data(), kToolBarCommands,
     static_cast<UINT>(std::size(kToolBarCommands))},
};

// ---------------------------------------------------------------------------------------------
// Dialog templates (dialog units of 8-point MS Shell Dlg)
// ---------------------------------------------------------------------------------------------

constexpr DWORD kPageStyle = WS_CHILD | DS_CONTROL | DS_SETFONT;

// The page tree: one tree control filling the page; the page is visible from the start.
constexpr DialogItemTemplate kSelectionItems[] = {
    // id, class, text, style, exStyle, x, y, cx, cy
    {IDC_PAGE_TREE, WC_TREEVIEWW, nullptr,
     WS_VISIBLE | WS_TABSTOP | TVS_HASLINES | TVS_HASBUTTONS | TVS_LINESATROOT | TVS_SHOWSELALWAYS, 0, 0, 0, 100, 200},
};
constexpr DialogTemplate kSelectionTemplate = {
    kPageStyle | WS_VISIBLE, 0, 0, 0, 100, 200, nullptr, 8, u"MS Shell Dlg",
    kSelectionItems, static_cast<UINT>(std::size(kSelectionItems)),
};

// The text page: one text filling the page, centred both ways.
constexpr DialogItemTemplate kStaticTextItems[] = {
    {IDC_STATIC_TEXT, u"Static", nullptr, WS_VISIBLE | SS_CENTER | SS_CENTERIMAGE, 0, 0, 0, 160, 94},
};
constexpr DialogTemplate kStaticTextTemplate = {
    kPageStyle, 0, 0, 0, 160, 94, nullptr, 8, u"MS Shell Dlg",
    kStaticTextItems, static_cast<UINT>(std::size(kStaticTextItems)),
};

// The sample rate page: the rate list and its button in a group, the DSD note below.
constexpr DialogItemTemplate kSampleRateItems[] = {
    {IDC_RATE_GROUP, u"Button", u"Sample Rate", WS_VISIBLE | BS_GROUPBOX, 0, 7, 7, 180, 48},
    {IDC_RATE_LIST, u"ComboBox", nullptr, WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST, 0, 15, 24, 100, 120},
    {IDC_RATE_APPLY, u"Button", u"Apply", WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 0, 125, 23, 54, 14},
    {IDC_DSD_ACTIVE, u"Static", u"DSD mode is active.", SS_LEFT, 0, 15, 62, 170, 10},
};
constexpr DialogTemplate kSampleRateTemplate = {
    kPageStyle, 0, 0, 0, 250, 200, nullptr, 8, u"MS Shell Dlg",
    kSampleRateItems, static_cast<UINT>(std::size(kSampleRateItems)),
};

// The buffer settings page: each level list with its latency text in a group, the button below.
constexpr DialogItemTemplate kBufferSettingsItems[] = {
    {IDC_BUFFER_SIZE_GROUP, u"Button", u"Buffer Size", WS_VISIBLE | BS_GROUPBOX, 0, 7, 7, 180, 58},
    {IDC_BUFFER_SIZE_LIST, u"ComboBox", nullptr, WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST, 0, 15, 22, 90,
     100},
    {IDC_BUFFER_SIZE_LATENCY, u"Static", nullptr, WS_VISIBLE | SS_LEFT, 0, 112, 23, 70, 36},
    {IDC_ASIO_BUFFER_SIZE_GROUP, u"Button", u"ASIO Buffer Size", WS_VISIBLE | BS_GROUPBOX, 0, 7, 72, 180, 58},
    {IDC_ASIO_BUFFER_SIZE_LIST, u"ComboBox", nullptr, WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST, 0, 15,
     87, 90, 100},
    {IDC_ASIO_BUFFER_SIZE_LATENCY, u"Static", nullptr, WS_VISIBLE | SS_LEFT, 0, 112, 88, 70, 36},
    {IDC_BUFFER_APPLY, u"Button", u"Apply", WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 0, 133, 137, 54, 14},
};
constexpr DialogTemplate kBufferSettingsTemplate = {
    kPageStyle, 0, 0, 0, 250, 200, nullptr, 8, u"MS Shell Dlg",
    kBufferSettingsItems, static_cast<UINT>(std::size(kBufferSettingsItems)),
};

// The status info page: the counter list, and the description of the selected counter below it.
constexpr DialogItemTemplate kStatusInfoItems[] = {
    {IDC_COUNTER_LIST, WC_LISTVIEWW, nullptr,
     WS_VISIBLE | WS_TABSTOP | WS_BORDER | LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS, 0, 7, 7, 236, 100},
    {IDC_COUNTER_DESCRIPTION_GROUP, u"Button", u"Description", WS_VISIBLE | BS_GROUPBOX, 0, 7, 114, 236, 79},
    {IDC_COUNTER_DESCRIPTION, u"Static", nullptr, WS_VISIBLE | SS_LEFT, 0, 14, 126, 222, 62},
};
constexpr DialogTemplate kStatusInfoTemplate = {
    kPageStyle, 0, 0, 0, 250, 200, nullptr, 8, u"MS Shell Dlg",
    kStatusInfoItems, static_cast<UINT>(std::size(kStatusInfoItems)),
};

// The driver info page: the driver's versions in a group; the text until the first read.
constexpr DialogItemTemplate kDrvInfoItems[] = {
    {IDC_DRV_INFO_GROUP, u"Button", u"Driver", WS_VISIBLE | BS_GROUPBOX, 0, 7, 7, 200, 70},
    {IDC_DRV_INFO_TEXT, u"Static", u"No driver information.", WS_VISIBLE | SS_LEFT, 0, 15, 18, 185, 54},
};
constexpr DialogTemplate kDrvInfoTemplate = {
    kPageStyle, 0, 0, 0, 250, 200, nullptr, 8, u"MS Shell Dlg",
    kDrvInfoItems, static_cast<UINT>(std::size(kDrvInfoItems)),
};

// The About box: the version text, the maker's web address and OK.
constexpr DialogItemTemplate kAboutItems[] = {
    {IDC_ABOUT_VERSION, u"Static", nullptr, WS_VISIBLE | SS_LEFT, 0, 10, 10, 190, 30},
    {IDC_ABOUT_LINK, u"Static", nullptr, WS_VISIBLE | SS_LEFT | SS_NOTIFY, 0, 10, 44, 190, 10},
    {IDOK, u"Button", u"OK", WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 0, 80, 62, 50, 14},
};
constexpr DialogTemplate kAboutTemplate = {
    WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT, 0, 0, 0, 210, 84,
    u"About Tavorn Control Panel", 8, u"MS Shell Dlg", kAboutItems, static_cast<UINT>(std::size(kAboutItems)),
};

// The devices page: the unit list, the button that picks the streaming unit under it at the
// right, and the streaming mode's radio group at the bottom.
constexpr DialogItemTemplate kDevicesItems[] = {
    {IDC_DEVICE_LIST, WC_LISTVIEWW, nullptr,
     WS_VISIBLE | WS_TABSTOP | WS_BORDER | LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS, 0, 7, 7, 236, 100},
    {IDC_SELECT_STREAMING, u"Button", u"Select for Streaming", WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 0, 153, 112,
     90, 14},
    {IDC_STREAMING_MODE_GROUP, u"Button", u"Streaming Mode", WS_VISIBLE | BS_GROUPBOX, 0, 7, 128, 236, 68},
    {IDC_STREAMING_SINGLE, u"Button",
     u"Activate streaming for one single device. To pick one, mark the device in the list above and then click "
     u"the button to the right.",
     WS_VISIBLE | WS_TABSTOP | WS_GROUP | BS_AUTORADIOBUTTON | BS_MULTILINE, 0, 14, 139, 222, 22},
    {IDC_STREAMING_ALL, u"Button",
     u"Activate streaming for all devices.\rThis REQUIRES that the sample clock of all devices is synchronized.",
     WS_VISIBLE | BS_AUTORADIOBUTTON | BS_MULTILINE, 0, 14, 164, 222, 28},
};
constexpr DialogTemplate kDevicesTemplate = {
    kPageStyle, 0, 0, 0, 250, 200, nullptr, 8, u"MS Shell Dlg",
    kDevicesItems, static_cast<UINT>(std::size(kDevicesItems)),
};

// The ASIO channel pages: one list of the channels, bordered page.
constexpr DialogItemTemplate kChannelsItems[] = {
    {IDC_CHANNEL_LIST, WC_LISTVIEWW, nullptr, WS_VISIBLE | WS_TABSTOP | WS_BORDER | LVS_REPORT | LVS_ALIGNLEFT, 0, 7, 7,
     196, 140},
};
constexpr DialogTemplate kChannelsTemplate = {
    kPageStyle | WS_BORDER, 0, 0, 0, 210, 154, nullptr, 8, u"MS Shell Dlg",
    kChannelsItems, static_cast<UINT>(std::size(kChannelsItems)),
};

// The device page of one unit: its identity and S/PDIF state at the top, the mixer buttons and
// bypass switches in the middle, its Windows sound devices and the rate policy at the bottom.
constexpr DWORD kCheckBox = WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX;
constexpr DWORD kDropDown = WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST;
constexpr DWORD kPushButton = WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON;
constexpr DialogItemTemplate kDeviceItems[] = {
    // id, class, text, style, exStyle, x, y, cx, cy
    {IDC_STATIC, u"Button", u"Device Info", WS_VISIBLE | BS_GROUPBOX, 0, 7, 4, 236, 48},
    {IDC_DEVICE_TEXT, u"Static", nullptr, WS_VISIBLE | SS_LEFT, 0, 13, 14, 224, 35},
    {IDC_STATIC, u"Button", u"SPDIF IN Status", WS_VISIBLE | BS_GROUPBOX, 0, 7, 54, 116, 26},
    {IDC_SPDIF_STATUS, u"Static", nullptr, WS_VISIBLE | SS_LEFT, 0, 13, 65, 104, 9},
    {IDC_STATIC, u"Button", u"SPDIF pass through", WS_VISIBLE | BS_GROUPBOX, 0, 127, 54, 116, 26},
    {IDC_SPDIF_PASS_THROUGH, u"Button", u"SPDIF pass through", kCheckBox, 0, 133, 65, 104, 10},
    {IDC_STATIC, u"Button", u"Mixer", WS_VISIBLE | BS_GROUPBOX, 0, 7, 82, 236, 42},
    {IDC_OPEN_INPUT_MIXER, u"Button", u"Hardware Inputs Mixer", kPushButton, 0, 13, 93, 110, 14},
    {IDC_OPEN_OUTPUT_MIXER, u"Button", u"Software Outputs Mixer", kPushButton, 0, 127, 93, 110, 14},
    {IDC_BYPASS_VOLUME, u"Button", u"Volume bypass", kCheckBox, 0, 13, 111, 104, 10},
    {IDC_BYPASS_MUTE, u"Button", u"Bypass mute", kCheckBox, 0, 127, 111, 104, 10},
    {IDC_STATIC, u"Button", u"WDM Sound Device Configuration", WS_VISIBLE | BS_GROUPBOX, 0, 7, 126, 236, 67},
    {IDC_STATIC, u"Static", u"Playback:", WS_VISIBLE | SS_LEFT, 0, 13, 140, 40, 9},
    {IDC_RENDER_CONFIGURATION, u"ComboBox", nullptr, kDropDown, 0, 55, 138, 118, 100},
    {IDC_STATIC, u"Static", u"Recording:", WS_VISIBLE | SS_LEFT, 0, 13, 157, 40, 9},
    {IDC_CAPTURE_CONFIGURATION, u"ComboBox", nullptr, kDropDown, 0, 55, 155, 118, 100},
    {IDC_APPLY_CONFIGURATION, u"Button", u"Apply", kPushButton, 0, 181, 146, 56, 14},
    {IDC_FORBID_RATE_CHANGE, u"Button", u"Forbid sample rate change", kCheckBox, 0, 13, 176, 150, 10},
};
constexpr DialogTemplate kDeviceTemplate = {
    kPageStyle, 0, 0, 0, 250, 200, nullptr, 8, u"MS Shell Dlg",
    kDeviceItems, static_cast<UINT>(std::size(kDeviceItems)),
};

// The echo effect page: the channel pair, and a fader with its read-out for the delay and for
// the amplification.
constexpr DWORD kVerticalFader = WS_VISIBLE | WS_TABSTOP | TBS_VERT | TBS_AUTOTICKS | TBS_BOTH;
constexpr DialogItemTemplate kPluginItems[] = {
    {IDC_STATIC, u"Button", u"Echo Effect for Mixer Output Channels", WS_VISIBLE | BS_GROUPBOX, 0, 18, 14, 171, 153},
    {IDC_ECHO_CHANNELS, u"ComboBox", nullptr, kDropDown | CBS_SORT, 0, 31, 30, 127, 105},
    {IDC_STATIC, u"Static", u"Delay", WS_VISIBLE | SS_CENTER, 0, 41, 54, 19, 8},
    {IDC_STATIC, u"Static", u"Amplification", WS_VISIBLE | SS_CENTER, 0, 99, 54, 41, 8},
    {IDC_ECHO_DELAY, TRACKBAR_CLASSW, nullptr, kVerticalFader, 0, 37, 65, 30, 81},
    {IDC_ECHO_AMPLIFICATION, TRACKBAR_CLASSW, nullptr, kVerticalFader, 0, 105, 65, 31, 81},
    {IDC_ECHO_DELAY_TEXT, u"Static", nullptr, WS_VISIBLE | SS_CENTER, 0, 39, 147, 23, 8},
    {IDC_ECHO_AMPLIFICATION_TEXT, u"Static", nullptr, WS_VISIBLE | SS_CENTER, 0, 105, 147, 28, 8},
};
constexpr DialogTemplate kPluginTemplate = {
    kPageStyle, 0, 0, 0, 229, 192, nullptr, 8, u"MS Shell Dlg",
    kPluginItems, static_cast<UINT>(std::size(kPluginItems)),
};

// The mixer window: an empty popup that the mixer fills with its strips and cells, and resizes.
constexpr DialogTemplate kMixerTemplate = {
    WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_SHELLFONT, WS_EX_APPWINDOW, 0, 0, 274, 124, u"Mixer", 8,
    u"MS Shell Dlg", nullptr, 0,
};

// The mixer's parts: bordered child dialogs in 8-point MS Sans Serif.
constexpr DWORD kMixerPartStyle = WS_CHILD | WS_BORDER | DS_CONTROL | DS_SETFONT;
constexpr DWORD kMixerMeter = WS_VISIBLE | WS_BORDER | PBS_SMOOTH;
constexpr DWORD kMixerFader = WS_VISIBLE | WS_TABSTOP | TBS_VERT | TBS_NOTICKS;
constexpr DWORD kMixerToggle = WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX | BS_PUSHLIKE;
constexpr DWORD kMixerReadOut = WS_VISIBLE | SS_CENTER | SS_CENTERIMAGE | SS_NOTIFY;

// A source strip: the pair's name at the left, its two meters on the right.
constexpr DialogItemTemplate kStereoInputItems[] = {
    // id, class, text, style, exStyle, x, y, cx, cy
    {IDC_MIXER_LABEL, u"Static", u"Static", WS_VISIBLE | SS_CENTER | SS_CENTERIMAGE, 0, 4, 2, 72, 23},
    {IDC_MIXER_LEVEL_LEFT, PROGRESS_CLASSW, nullptr, kMixerMeter, 0, 76, 5, 66, 7},
    {IDC_MIXER_LEVEL_RIGHT, PROGRESS_CLASSW, nullptr, kMixerMeter, 0, 76, 15, 66, 7},
};
constexpr DialogTemplate kStereoInputTemplate = {
    kMixerPartStyle, 0, 0, 0, 162, 27, nullptr, 8, u"MS Sans Serif",
    kStereoInputItems, static_cast<UINT>(std::size(kStereoInputItems)),
};

// An output strip: the gain read-outs on top, meters outermost, the two faders between them,
// link, 0 dB and mute below, the pair's name at the bottom.
constexpr DialogItemTemplate kStereoOutputItems[] = {
    {IDC_MIXER_GAIN_LEFT, u"Static", u"0.0", WS_VISIBLE | SS_CENTER, 0, 4, 7, 15, 8},
    {IDC_MIXER_GAIN_RIGHT, u"Static", u"0.0", WS_VISIBLE | SS_CENTER, 0, 52, 7, 15, 8},
    {IDC_MIXER_LEVEL_LEFT, PROGRESS_CLASSW, nullptr, kMixerMeter | PBS_VERTICAL, 0, 14, 15, 6, 83},
    {IDC_MIXER_FADER_LEFT, TRACKBAR_CLASSW, nullptr, kMixerFader, 0, 23, 14, 12, 83},
    {IDC_MIXER_FADER_RIGHT, TRACKBAR_CLASSW, nullptr, kMixerFader | TBS_LEFT, 0, 35, 14, 12, 83},
    {IDC_MIXER_LEVEL_RIGHT, PROGRESS_CLASSW, nullptr, kMixerMeter | PBS_VERTICAL, 0, 49, 15, 6, 83},
    {IDC_MIXER_LINK, u"Button", u"Link", kMixerToggle, 0, 4, 100, 63, 12},
    {IDC_MIXER_ZERO_DB, u"Button", u"0dB", WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 0, 4, 113, 20, 11},
    {IDC_MIXER_MUTE, u"Button", u"M", kMixerToggle, 0, 47, 113, 20, 11},
    {IDC_MIXER_LABEL, u"Static", u"Static", WS_VISIBLE | SS_CENTER, 0, 4, 127, 63, 8},
};
constexpr DialogTemplate kStereoOutputTemplate = {
    kMixerPartStyle, 0, 0, 0, 71, 143, nullptr, 8, u"MS Sans Serif",
    kStereoOutputItems, static_cast<UINT>(std::size(kStereoOutputItems)),
};

// A cell: the four cross points between an output pair and a source pair, two by two.
constexpr DialogItemTemplate kMixerConnectionItems[] = {
    {IDC_MIXER_CROSS_LL, u"Static", u"off", kMixerReadOut, 0, 13, 2, 19, 11},
    {IDC_MIXER_CROSS_RL, u"Static", u"off", kMixerReadOut, 0, 38, 2, 20, 11},
    {IDC_MIXER_CROSS_LR, u"Static", u"0", kMixerReadOut, 0, 13, 14, 19, 11},
    {IDC_MIXER_CROSS_RR, u"Static", u"-90", kMixerReadOut, 0, 38, 14, 20, 11},
};
constexpr DialogTemplate kMixerConnectionTemplate = {
    kMixerPartStyle, 0, 0, 0, 71, 27, nullptr, 8, u"MS Sans Serif",
    kMixerConnectionItems, static_cast<UINT>(std::size(kMixerConnectionItems)),
};

// The cross-point editor: a bordered popup without caption, value on top, fader, the connect
// box and OK.
constexpr DialogItemTemplate kWeightItems[] = {
    {IDC_WEIGHT_VALUE, u"Static", u"Static", WS_VISIBLE | SS_CENTER, 0, 2, 2, 30, 8},
    {IDC_WEIGHT_FADER, TRACKBAR_CLASSW, nullptr, kMixerFader, 0, 8, 14, 21, 61},
    {IDC_WEIGHT_CONNECTED, u"Button", nullptr, WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX, 0, 12, 78, 9, 10},
    {IDOK, u"Button", u"OK", WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 0, 2, 91, 30, 14},
};
constexpr DialogTemplate kWeightTemplate = {
    WS_POPUP | WS_BORDER | DS_SETFONT, WS_EX_CLIENTEDGE, 0, 0, 34, 111, u"Cross Point", 8, u"MS Sans Serif",
    kWeightItems, static_cast<UINT>(std::size(kWeightItems)),
};

constexpr ui::DialogResource kDialogs[] = {
    {IDD_ABOUTBOX, &kAboutTemplate},
    {IDD_FORM_DRV_INFO, &kDrvInfoTemplate},
    {IDD_FORM_SELECTION, &kSelectionTemplate},
    {IDD_FORM_SAMPLE_RATE, &kSampleRateTemplate},
    {IDD_FORM_DEVICES, &kDevicesTemplate},
    {IDD_FORM_STATIC_TEXT, &kStaticTextTemplate},
    {IDD_FORM_MIXER, &kMixerTemplate},
    {IDD_FORM_MIXER_CONNECTION, &kMixerConnectionTemplate},
    {IDD_FORM_STEREO_OUTPUT, &kStereoOutputTemplate},
    {IDD_FORM_STEREO_INPUT, &kStereoInputTemplate},
    {IDD_FORM_WEIGHT, &kWeightTemplate},
    {IDD_FORM_BUFFER_SETTINGS, &kBufferSettingsTemplate},
    {IDD_FORM_CHANNELS, &kChannelsTemplate},
    {IDD_FORM_DEVICE, &kDeviceTemplate},
    {IDD_FORM_STATUS_INFO, &kStatusInfoTemplate},
    {IDD_FORM_PLUGIN, &kPluginTemplate},
};

constexpr ui::ResourceTable kResources = {
    kStrings,      static_cast<UINT>(std::size(kStrings)),
    kIcons,        static_cast<UINT>(std::size(kIcons)),
    kDialogs,      static_cast<UINT>(std::size(kDialogs)),
    kMenus,        static_cast<UINT>(std::size(kMenus)),
    kAccelerators, static_cast<UINT>(std::size(kAccelerators)),
    kToolBars,     static_cast<UINT>(std::size(kToolBars)),
};

}  // namespace

const ui::ResourceTable& CplResources() { return kResources; }
