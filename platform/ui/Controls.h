// Forms and the controls the module's windows use, as plain objects holding their properties and
// events. A backend (headless or Qt) mirrors them; the module's code is the same for both.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/rtti/Rtti.h"

namespace vcl {

using rtti::TObject;
class TForm;
class TWinControl;

using TColor = std::uint32_t;  // 0x00BBGGRR, as the component library writes colours
constexpr TColor clBlack = 0x000000, clWhite = 0xFFFFFF, clYellow = 0x00FFFF, clBtnFace = 0xF0F0F0;

struct TRect {
  int Left = 0, Top = 0, Right = 0, Bottom = 0;
  int Width() const { return Right - Left; }
  int Height() const { return Bottom - Top; }
  bool operator==(const TRect&) const = default;
};

enum class TAlign { alNone, alTop, alBottom, alLeft, alRight, alClient };
enum class TAlignment { taLeftJustify, taRightJustify, taCenter };
enum TAnchorKind : unsigned { akLeft = 1, akTop = 2, akRight = 4, akBottom = 8 };
using TAnchors = unsigned;
enum class TBevelCut { bvNone, bvLowered, bvRaised };
enum class TScrollStyle { ssNone, ssHorizontal, ssVertical, ssBoth };
enum class TBorderStyle { bsNone, bsSingle, bsSizeable, bsDialog, bsToolWindow, bsSizeToolWin };
enum class TFormStyle { fsNormal, fsStayOnTop };
enum class TPosition { poDesigned, poDefault, poDefaultPosOnly, poScreenCenter, poMainFormCenter };
enum class TCloseAction { caNone, caHide, caFree, caMinimize };
enum TBorderIcon : unsigned { biSystemMenu = 1, biMinimize = 2, biMaximize = 4, biHelp = 8 };
using TBorderIcons = unsigned;

enum TModalResult : int {
  mrNone = 0,
  mrOk = 1,
  mrCancel = 2,
  mrAbort = 3,
  mrRetry = 4,
  mrIgnore = 5,
  mrYes = 6,
  mrNo = 7
};

struct TFont {
  std::string Name = "Tahoma";
  int Height = 13;  // character height in pixels
  TColor Color = clBlack;
  bool Bold = false;
  bool operator==(const TFont&) const = default;
};

using TNotifyEvent = std::function<void(TObject* Sender)>;
using TCloseEvent = std::function<void(TObject* Sender, TCloseAction& Action)>;
using TCloseQueryEvent = std::function<void(TObject* Sender, bool& CanClose)>;

// A key with its modifiers, as a shortcut names it. Keys are the virtual-key codes: letters and
// digits by their upper-case character, the others below.
enum TShiftState : unsigned { ssShift = 1, ssCtrl = 2, ssAlt = 4 };
constexpr int KeyReturn = 0x0D, KeyEscape = 0x1B, KeyF1 = 0x70;
constexpr int KeyF(int n) { return KeyF1 + n - 1; }
struct TShortCut {
  int Key = 0;
  unsigned Shift = 0;
  explicit operator bool() const { return Key != 0; }
  bool operator==(const TShortCut&) const = default;
};
// As a tooltip or a menu shows it: "Ctrl+Enter", "F9", "Esc", "Ctrl+Shift+R".
std::string ShortCutToText(TShortCut shortCut);

// What changed on a control, for the backend's mirror.
enum class TChange { Created, Destroying, Bounds, Caption, Text, Enabled, Visible, Style };

// Owns the components created with it as owner and destroys them with itself.
class TComponent : public TObject {
public:
  explicit TComponent(TComponent* AOwner);
  ~TComponent() override;

  std::string Name;
  TComponent* Owner() const { return FOwner; }
  const std::vector<TComponent*>& Components() const { return FComponents; }
  // The form this component belongs to (itself for a form), or null.
  TForm* OwnerForm();

protected:
  void Notify(TChange change);

private:
  void Remove(TComponent* child);
  TComponent* FOwner;
  std::vector<TComponent*> FComponents;
};

class TControl : public TComponent {
public:
  explicit TControl(TComponent* AOwner);
  ~TControl() override;

  TWinControl* Parent() const { return FParent; }
  void SetParent(TWinControl* parent);

  int Left() const { return FLeft; }
  int Top() const { return FTop; }
  int Width() const { return FWidth; }
  int Height() const { return FHeight; }
  void SetLeft(int v) { SetBounds(v, FTop, FWidth, FHeight); }
  void SetTop(int v) { SetBounds(FLeft, v, FWidth, FHeight); }
  void SetWidth(int v) { SetBounds(FLeft, FTop, v, FHeight); }
  void SetHeight(int v) { SetBounds(FLeft, FTop, FWidth, v); }
  virtual void SetBounds(int left, int top, int width, int height);
  TRect BoundsRect() const { return {FLeft, FTop, FLeft + FWidth, FTop + FHeight}; }

  const std::string& Caption() const { return FCaption; }
  void SetCaption(const std::string& caption);
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool enabled);
  bool Visible() const { return FVisible; }
  void SetVisible(bool visible);

  TAlign Align = TAlign::alNone;
  TAnchors Anchors = akLeft | akTop;
  TFont Font;
  TColor Color = clBtnFace;
  int TabOrder = -1;
  TAlignment Alignment = TAlignment::taLeftJustify;
  std::string Hint;                       // the tooltip
  class TPopupMenu* PopupMenu = nullptr;  // the context menu, when it has one

  TNotifyEvent OnClick;
  // A click as the user makes it: runs OnClick only when the control can take clicks.
  bool Click();
  // True when the control and every parent are enabled and visible.
  bool CanFocusOrClick() const;

protected:
  void SetStyleChanged() { Notify(TChange::Style); }

private:
  friend class TWinControl;
  TWinControl* FParent = nullptr;
  int FLeft = 0, FTop = 0, FWidth = 0, FHeight = 0;
  std::string FCaption;
  bool FEnabled = true, FVisible = true;
};

class TWinControl : public TControl {
public:
  using TControl::TControl;
  ~TWinControl() override;
  const std::vector<TControl*>& Controls() const { return FControls; }
  // The window handle the browser is created in; here the control itself.
  TWinControl* Handle() { return this; }
  // The client area as the children see it (the whole control for plain containers).
  virtual TRect ClientRect() const { return {0, 0, Width(), Height()}; }
  // Lays the aligned children out in the client area, in the order they were added.
  void Realign();

private:
  friend class TControl;
  // Moves or stretches the unaligned children by their anchors when this control changed size.
  void FollowAnchors(int dw, int dh);
  std::vector<TControl*> FControls;
};

class TPanel : public TWinControl {
public:
  using TWinControl::TWinControl;
  TBevelCut BevelInner = TBevelCut::bvNone, BevelOuter = TBevelCut::bvRaised;
};

class TLabel : public TControl {
public:
  using TControl::TControl;
  bool Transparent = true;
};

class TcxLabel : public TLabel {
public:
  using TLabel::TLabel;
};

class TJvNavPanelHeader : public TWinControl {
public:
  using TWinControl::TWinControl;
};

class TcxGroupBox : public TWinControl {
public:
  using TWinControl::TWinControl;
};

// A small picture as the rows of an XPM image: "width height colours 1", one row per colour, then
// one row per line of pixels. The rows are the program's own constants and outlive every control.
using TGlyph = std::span<const char* const>;

class TcxButton : public TControl {
public:
  using TControl::TControl;
  TGlyph Glyph() const { return FGlyph; }
  void SetGlyph(TGlyph glyph) {
    FGlyph = glyph;
    SetStyleChanged();
  }
  bool Default = false;  // Enter presses it, unless the focus is in a memo (where Enter breaks the line)
  bool Cancel = false;   // Escape presses it
  TShortCut ShortCut;    // presses it from anywhere in its form

private:
  TGlyph FGlyph;  // shown before the caption; 16 x 16
};

// One entry of a context menu.
struct TMenuItem {
  std::string Caption;
  TShortCut ShortCut;  // works while the menu's control has the focus, also with the menu closed
  TNotifyEvent OnClick;
  bool Enabled = true;
};

// A context menu; the backend shows its items after the control's own ones.
class TPopupMenu : public TComponent {
public:
  using TComponent::TComponent;
  std::vector<TMenuItem> Items;
};

// A multi-line text editor; its text is the doctor's to edit.
class TcxMemo : public TWinControl {
public:
  using TWinControl::TWinControl;
  const std::string& Text() const { return FText; }
  void SetText(std::string text);  // taken over, not copied
  // Set by the backend when the user edits; no change notice goes back to the view.
  void UserEdited(const std::string& text);
  TScrollStyle ScrollBars = TScrollStyle::ssNone;
  TNotifyEvent OnChange;  // after every change of the text, the user's or the program's

private:
  std::string FText;
};

// Fires OnTimer every Interval milliseconds while enabled, when the message loop runs.
// The first tick comes no earlier than Interval after enabling; enabling again while enabled does
// not restart it; changing the interval while enabled restarts it.
class TTimer : public TComponent {
public:
  explicit TTimer(TComponent* AOwner);
  ~TTimer() override;
  int Interval() const { return FInterval; }
  void SetInterval(int milliseconds);
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool enabled);
  TNotifyEvent OnTimer;
  void Tick();  // called by the backend

private:
  int FInterval = 1000;
  bool FEnabled = true;
};

struct TMessage {
  unsigned Msg = 0;
  std::intptr_t WParam = 0, LParam = 0, Result = 0;
};
struct TWMMove : TMessage {
  int XPos = 0, YPos = 0;
};

// A top-level window. Forms are created through CreateForm so that OnCreate runs after the
// derived class has built its controls.
class TForm : public TWinControl {
public:
  explicit TForm(TComponent* AOwner);
  ~TForm() override;

  int ClientWidth() const { return FClientWidth; }
  int ClientHeight() const { return FClientHeight; }
  void SetClientSize(int width, int height);
  TRect ClientRect() const override { return {0, 0, FClientWidth, FClientHeight}; }
  void SetBounds(int left, int top, int width, int height) override;
  // The frame around the client area (title bar, borders), as the backend reports it.
  TRect FrameInsets() const;
  // True when the size last asked for was the client size, not the outer size: a backend that
  // learns the frame only later keeps that size.
  bool KeepsClientSize() const { return FKeepsClientSize; }

  TBorderStyle BorderStyle = TBorderStyle::bsSizeable;
  TBorderIcons BorderIcons = biSystemMenu | biMinimize | biMaximize;
  TFormStyle FormStyle = TFormStyle::fsNormal;
  TPosition Position = TPosition::poDefaultPosOnly;
  TControl* ActiveControl = nullptr;
  // The smallest client area the user may size a sizeable form to; a backend lowers it to what
  // the work area holds.
  int MinClientWidth = 0, MinClientHeight = 0;

  TNotifyEvent OnCreate, OnShow, OnDestroy;
  TCloseEvent OnClose;
  // Asked before every close the user or the program asks for; CanClose false keeps the form open.
  TCloseQueryEvent OnCloseQuery;

  void Show();
  void Hide();
  TModalResult ShowModal();
  // Asks the form to close: OnClose decides the action (hide by default; free destroys the form
  // once control is back in the message loop and the form's own code has returned).
  void Close();
  // Destroys the form once control is back in the message loop and no code of the form runs.
  void Release();
  bool Showing() const { return FShowing; }
  bool Modal() const { return FModal; }
  TModalResult ModalResult() const { return FModalResult; }
  void SetModalResult(TModalResult result) { FModalResult = result; }

  // The window messages the module handles; the base versions are the usual handling.
  virtual void WMMove(TWMMove& Message);
  virtual void WMMoving(TMessage& Message);

  // How many of the form's own handlers are running now; the form is not destroyed before 0.
  int Busy() const { return FBusy; }
  bool ReleasePending() const { return FReleasePending; }

  // Whether the form may close now (OnCloseQuery).
  bool CloseQuery();
  // A key the focused control did not take: a context-menu item of the focused control, a button's
  // shortcut, Escape for the cancel button, Enter for the default button (not in a memo). True
  // when something took it. Called by the backends.
  bool IsShortCut(TShortCut key, TControl* focused);

  // Runs OnCreate; called by CreateForm.
  void DoCreate();
  // Ends a modal showing: runs OnClose; false when OnClose refused (caNone).
  bool CloseModal();

private:
  friend class TBusyGuard;
  friend class TApplication;
  int FClientWidth = 0, FClientHeight = 0;
  bool FCreated = false, FShowing = false, FModal = false, FReleasePending = false, FKeepsClientSize = false;
  TModalResult FModalResult = mrNone;
  int FBusy = 0;
};

// Marks a form as running its own code for the guard's lifetime.
class TBusyGuard {
public:
  explicit TBusyGuard(TComponent* component);
  ~TBusyGuard();
  TBusyGuard(const TBusyGuard&) = delete;
  TBusyGuard& operator=(const TBusyGuard&) = delete;

private:
  TForm* FForm;
};

// How a form's layout places one control: what a form definition says of it.
struct TLayout {
  std::string Caption;
  int Left = 0, Top = 0, Width = 0, Height = 0;
  TAlign Align = TAlign::alNone;
  TAnchors Anchors = akLeft | akTop;
  bool Visible = true, Enabled = true;
  int TabOrder = -1;
  std::optional<TFont> Font;
};

// Creates a control owned by `owner`, named, laid out and placed in `parent`.
template <class T> T* Place(TComponent* owner, std::string name, TWinControl* parent, const TLayout& layout) {
  auto* control = new T(owner);
  control->Name = std::move(name);
  control->Align = layout.Align;
  control->Anchors = layout.Anchors;
  control->TabOrder = layout.TabOrder;
  if (layout.Font) control->Font = *layout.Font;
  control->SetCaption(layout.Caption);
  control->SetBounds(layout.Left, layout.Top, layout.Width, layout.Height);
  control->SetVisible(layout.Visible);
  control->SetEnabled(layout.Enabled);
  control->SetParent(parent);
  return control;
}

// Binds an event to a handler method of a form, as a form definition binds them by name.
template <class F> TNotifyEvent Bind(F* form, void (F::*handler)(TObject*)) {
  return [form, handler](TObject* sender) { (form->*handler)(sender); };
}

template <class T, class... A> T* CreateForm(TComponent* owner, A&&... args) {
  auto* form = new T(owner, std::forward<A>(args)...);
  form->DoCreate();
  return form;
}

}  // namespace vcl
