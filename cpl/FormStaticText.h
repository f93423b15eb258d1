// FormStaticText: a page that shows one fixed text, centred (template 208). The main frame shows
// one while there is no driver connection.
#pragma once

#include <span>
#include <string>

#include "FormBase.h"
#include "resource.h"

class FormStaticText : public FormBaseImpl<FormStaticText> {
 public:
  enum { IDD = IDD_FORM_STATIC_TEXT };
  static constexpr ui::ResizeEntry kResizeMapEntries[] = {
      {IDC_STATIC_TEXT, DLSZ_SIZE_X | DLSZ_SIZE_Y},
  };
  static constexpr std::span<const ui::ResizeEntry> kResizeMap{kResizeMapEntries};

  explicit FormStaticText(std::u16string text) : m_text(std::move(text)) {}

  // Operations
  LRESULT OnInitDialog(UINT message, WPARAM wParam, LPARAM lParam, BOOL& handled) override;
  // The text is fixed: nothing to read.
  void Update() override {}

 private:
  std::u16string m_text;
  HWND m_textControl = nullptr;  // control 1030
};
