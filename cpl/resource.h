// Resource and control ids of the control panel: string table, icons, menus, accelerators,
// toolbar, dialog templates and the controls on them, and the command ids of the menus.
#pragma once

// Strings.
#define IDS_PROGRAM_TITLE 128
#define ATL_IDS_IDLEMESSAGE 57345  // "Ready", the status bar's default pane

// Icons. 128 is the program's own icon (window, tray); the others are the page tree's images.
#define IDR_MAINFRAME 128
#define IDI_DRIVER_INFO 232
#define IDI_ASIO_CHANNELS 233
#define IDI_DEVICES 234
#define IDI_SETTINGS 237

// Menus (128 also names the accelerator table and the command bar's toolbar).
#define IDR_TRAYMENU 205

// Commands.
#define ID_TRAY_OPEN 32775
#define ID_APP_ABOUT 57664
#define ID_APP_EXIT 57665

// The tray icon's id (the same number as its menu).
#define IDT_TRAYICON 205

// Dialog templates: the About dialog and the pages.
#define IDD_ABOUTBOX 100
#define IDD_FORM_DRV_INFO 101
#define IDD_FORM_SELECTION 103
#define IDD_FORM_SAMPLE_RATE 104
#define IDD_FORM_DEVICES 106
#define IDD_FORM_STATIC_TEXT 208
#define IDD_FORM_MIXER 251             // the mixer window and its parts
#define IDD_FORM_MIXER_CONNECTION 253
#define IDD_FORM_STEREO_OUTPUT 254
#define IDD_FORM_STEREO_INPUT 255
#define IDD_FORM_WEIGHT 256
#define IDD_FORM_DEVICE 249
#define IDD_FORM_BUFFER_SETTINGS 247
#define IDD_FORM_CHANNELS 248
#define IDD_FORM_STATUS_INFO 257
#define IDD_FORM_PLUGIN 258

// Controls.
#define IDC_DRV_INFO_GROUP 1000
#define IDC_PAGE_TREE 1002
#define IDC_DRV_INFO_TEXT 1003
#define IDC_ABOUT_VERSION 1006
#define IDC_ABOUT_LINK 1028
#define IDC_STATIC_TEXT 1030
#define IDC_RATE_GROUP 1032
#define IDC_RATE_APPLY 1038
#define IDC_RATE_LIST 1040
#define IDC_BUFFER_SIZE_GROUP 1041
#define IDC_ASIO_BUFFER_SIZE_GROUP 1042
#define IDC_BUFFER_SIZE_LIST 1044
#define IDC_ASIO_BUFFER_SIZE_LIST 1045
#define IDC_BUFFER_APPLY 1048
#define IDC_BUFFER_SIZE_LATENCY 1049
#define IDC_ASIO_BUFFER_SIZE_LATENCY 1050
#define IDC_DEVICE_LIST 1050  // on the devices page
#define IDC_CHANNEL_LIST 1051
#define IDC_OPEN_INPUT_MIXER 1052   // on the device page
#define IDC_DEVICE_TEXT 1053
#define IDC_SPDIF_STATUS 1054
#define IDC_OPEN_OUTPUT_MIXER 1055
#define IDC_RENDER_CONFIGURATION 1077
#define IDC_APPLY_CONFIGURATION 1078
#define IDC_SPDIF_PASS_THROUGH 1079
#define IDC_CAPTURE_CONFIGURATION 1080
#define IDC_SELECT_STREAMING 1081
#define IDC_COUNTER_DESCRIPTION 1082
#define IDC_COUNTER_DESCRIPTION_GROUP 1083
#define IDC_COUNTER_LIST 1084
#define IDC_ECHO_DELAY 1085          // on the echo effect page
#define IDC_ECHO_AMPLIFICATION 1086
#define IDC_ECHO_DELAY_TEXT 1087
#define IDC_ECHO_AMPLIFICATION_TEXT 1088
#define IDC_ECHO_CHANNELS 1089
#define IDC_STREAMING_MODE_GROUP 1090
#define IDC_STREAMING_SINGLE 1091
#define IDC_STREAMING_ALL 1092
#define IDC_BYPASS_VOLUME 1093
#define IDC_DSD_ACTIVE 1094
#define IDC_BYPASS_MUTE 1095
#define IDC_FORBID_RATE_CHANGE 1097

// The controls of the mixer's strips, cells and cross-point editor.
#define IDC_MIXER_LEVEL_LEFT 1055
#define IDC_MIXER_LEVEL_RIGHT 1057
#define IDC_MIXER_FADER_RIGHT 1059
#define IDC_MIXER_FADER_LEFT 1061
#define IDC_MIXER_LINK 1062
#define IDC_MIXER_MUTE 1063
#define IDC_MIXER_LABEL 1065
#define IDC_MIXER_GAIN_LEFT 1066
#define IDC_MIXER_GAIN_RIGHT 1068
#define IDC_MIXER_CROSS_LL 1069  // output left <- source left
#define IDC_MIXER_CROSS_RL 1070  // output right <- source left
#define IDC_MIXER_CROSS_LR 1071  // output left <- source right
#define IDC_MIXER_CROSS_RR 1072  // output right <- source right
#define IDC_WEIGHT_CONNECTED 1073
#define IDC_WEIGHT_FADER 1074
#define IDC_WEIGHT_VALUE 1076
#define IDC_MIXER_ZERO_DB 1080

// The status bar's id and its two panes after the default pane.
#define ATL_IDW_STATUS_BAR 0xE801
#define ID_PANE_STREAMING_STATE 1
#define ID_PANE_SAMPLE_RATE 2
