/*
 * Implements the ownership, layout, events and life cycle of forms and controls, and tells the
 * backend of changes so that it can mirror them. Two trees run side by side: owners decide who
 * destroys a component, parents decide where a control is laid out and whether it can be clicked.
 * A size change flows down through FollowAnchors and Realign into the children's SetBounds.
 * Handlers run under a TBusyGuard, directly or through RunHandler, and a form's queued release
 * waits until its busy count is back to 0.
 */
#include "platform/ui/Controls.h"

#include <algorithm>

#include "platform/ui/Application.h"
#include "platform/ui/Backend.h"

namespace vcl {

namespace {
// Application stays set while ShutdownPlatform deletes it, so forms destroyed at that point still
// reach the backend.
bool HaveBackend() { return Application != nullptr; }
}  // namespace

// --- TComponent ---------------------------------------------------------------------------------

TComponent::TComponent(TComponent* AOwner) : FOwner(AOwner) {
  if (FOwner) FOwner->FComponents.push_back(this);
}

TComponent::~TComponent() {
  while (!FComponents.empty()) delete FComponents.back();  // each removes itself
  if (FOwner) FOwner->Remove(this);
  // The application skips itself: when this base destructor runs for it, its derived part with the
  // message queue is already gone.
  if (Application && Application != this) Application->Forget(this);
}

void TComponent::Remove(TComponent* child) { std::erase(FComponents, child); }

TForm* TComponent::OwnerForm() {
  // Follows owners, not parents. A form that has already reached ~TComponent no longer casts to
  // TForm, so components destroyed with it don't find it here.
  for (TComponent* c = this; c; c = c->FOwner)
    if (auto* form = dynamic_cast<TForm*>(c)) return form;
  return nullptr;
}

void TComponent::Notify(TChange change) {
  if (auto* control = dynamic_cast<TControl*>(this); control && HaveBackend())
    Backend().ControlChanged(*control, change);
}

// --- TControl -----------------------------------------------------------------------------------

TControl::TControl(TComponent* AOwner) : TComponent(AOwner) {}

TControl::~TControl() {
  // Sent from here because in ~TComponent the cast in Notify would no longer find a control. The
  // derived parts are gone already, so the backend can't ask which kind of control this was.
  Notify(TChange::Destroying);
  if (FParent) std::erase(FParent->FControls, this);
}

void TControl::SetParent(TWinControl* parent) {
  if (parent == FParent) return;
  if (FParent) std::erase(FParent->FControls, this);
  FParent = parent;
  if (FParent) {
    // The position in this list is the layout order that Realign follows. Ownership does not
    // change with the parent.
    FParent->FControls.push_back(this);
    FParent->Realign();
  }
}

void TControl::SetBounds(int left, int top, int width, int height) {
  // This test also ends the recursion between SetBounds and Realign: a repeated layout pass that
  // gives a child the bounds it already has stops here.
  if (left == FLeft && top == FTop && width == FWidth && height == FHeight) return;
  // A first size is not growth: going from width 0 to 300 gives dw 0, so children placed
  // beforehand keep their layout, while 300 to 400 gives dw 100.
  const int dw = FWidth > 0 ? width - FWidth : 0, dh = FHeight > 0 ? height - FHeight : 0;
  FLeft = left;
  FTop = top;
  FWidth = width;
  FHeight = height;
  if (auto* self = dynamic_cast<TWinControl*>(this)) {
    self->FollowAnchors(dw, dh);
    self->Realign();
  }
  // An aligned control's size decides what is left for its siblings, so the parent lays them all
  // out again.
  if (FParent && Align != TAlign::alNone) FParent->Realign();
  Notify(TChange::Bounds);
}

void TControl::SetCaption(const std::string& caption) {
  if (caption == FCaption) return;
  FCaption = caption;
  Notify(TChange::Caption);
}

void TControl::SetEnabled(bool enabled) {
  if (enabled == FEnabled) return;
  FEnabled = enabled;
  Notify(TChange::Enabled);
}

void TControl::SetVisible(bool visible) {
  if (visible == FVisible) return;
  FVisible = visible;
  // Realign skips hidden children, so showing or hiding one changes the room its siblings get.
  if (FParent) FParent->Realign();
  Notify(TChange::Visible);
}

bool TControl::CanFocusOrClick() const {
  for (const TControl* c = this; c; c = c->FParent)
    if (!c->FEnabled || !c->FVisible) return false;
  return true;
}

bool TControl::Click() {
  if (!CanFocusOrClick()) return false;
  // True is returned even without a handler or when the handler fails, since RunHandler keeps the
  // error. IsShortCut relies on this to count the key as taken.
  if (OnClick) Application->RunHandler(this, [this] { OnClick(this); });
  return true;
}

// --- TWinControl --------------------------------------------------------------------------------

TWinControl::~TWinControl() {
  // Children are unhooked, not deleted, since their owners destroy them. Those this control owns
  // go later, in ~TComponent, when FControls no longer exists, so their parent pointer must be
  // null by then.
  for (TControl* c : FControls) c->FParent = nullptr;
  FControls.clear();
}

void TWinControl::FollowAnchors(int dw, int dh) {
  if (dw == 0 && dh == 0) return;
  // A child anchored to the far edge keeps its distance to it; anchored to both edges, it stretches.
  auto follow = [](int pos, int size, int delta, bool nearEdge, bool farEdge) {
    // A child at 10 with width 80 in a parent growing from 100 to 150 becomes 10 and 130 when
    // anchored to both edges, or 60 and 80 when anchored to the far edge only.
    if (farEdge && nearEdge) return std::pair{pos, size + delta};
    if (farEdge) return std::pair{pos + delta, size};
    return std::pair{pos, size};
  };
  for (TControl* c : FControls) {
    if (c->Align != TAlign::alNone) continue;
    auto [left, width] = follow(c->Left(), c->Width(), dw, c->Anchors & akLeft, c->Anchors & akRight);
    auto [top, height] = follow(c->Top(), c->Height(), dh, c->Anchors & akTop, c->Anchors & akBottom);
    c->SetBounds(left, top, width, height);
  }
}

void TWinControl::Realign() {
  // Each aligned child cuts a strip off the remaining area. In a 200 x 100 area, a top child 20
  // high takes the full width, a left child 50 wide added after it gets the 80 below, and an
  // alClient child gets 150 x 80 at (50, 20). The alClient children wait for the second loop, so
  // their place in the list does not matter.
  TRect area = ClientRect();
  for (TControl* c : FControls) {
    if (!c->Visible() || c->Align == TAlign::alNone) continue;
    switch (c->Align) {
      case TAlign::alTop:
        c->SetBounds(area.Left, area.Top, area.Width(), c->Height());
        area.Top += c->Height();
        break;
      case TAlign::alBottom:
        c->SetBounds(area.Left, area.Bottom - c->Height(), area.Width(), c->Height());
        area.Bottom -= c->Height();
        break;
      case TAlign::alLeft:
        c->SetBounds(area.Left, area.Top, c->Width(), area.Height());
        area.Left += c->Width();
        break;
      case TAlign::alRight:
        c->SetBounds(area.Right - c->Width(), area.Top, c->Width(), area.Height());
        area.Right -= c->Width();
        break;
      default: break;
    }
  }
  for (TControl* c : FControls)
    if (c->Visible() && c->Align == TAlign::alClient) c->SetBounds(area.Left, area.Top, area.Width(), area.Height());
}

// --- TcxMemo ------------------------------------------------------------------------------------

void TcxMemo::SetText(std::string text) {
  if (text == FText) return;
  FText = std::move(text);
  Notify(TChange::Text);
  if (OnChange) {
    // Runs in the caller's own call, so an exception from OnChange reaches the caller, unlike in
    // UserEdited, where RunHandler catches it.
    TBusyGuard guard(this);
    OnChange(this);
  }
}

void TcxMemo::UserEdited(const std::string& text) {
  if (text == FText) return;
  FText = text;
  if (OnChange) Application->RunHandler(this, [this] { OnChange(this); });
}

std::string ShortCutToText(TShortCut s) {
  std::string text;
  if (s.Shift & ssCtrl) text += "Ctrl+";
  if (s.Shift & ssAlt) text += "Alt+";
  if (s.Shift & ssShift) text += "Shift+";
  // Function keys are numbered from KeyF1: KeyF1 + 8 gives "F9", and the range ends at F24. Other
  // keys are written as the character of their code.
  if (s.Key == KeyReturn) text += "Enter";
  else if (s.Key == KeyEscape) text += "Esc";
  else if (s.Key >= KeyF1 && s.Key < KeyF1 + 24) text += "F" + std::to_string(s.Key - KeyF1 + 1);
  else text += static_cast<char>(s.Key);
  return text;
}

// --- TTimer -------------------------------------------------------------------------------------

TTimer::TTimer(TComponent* AOwner) : TComponent(AOwner) {
  // A new timer is enabled from the start, so the backend has to hear of it here and not only from
  // SetEnabled.
  if (HaveBackend()) Backend().TimerChanged(*this);
}

TTimer::~TTimer() {
  // Cleared first, so the backend finds a stopped timer when it is told of the change.
  FEnabled = false;
  if (HaveBackend()) Backend().TimerChanged(*this);
}

void TTimer::SetInterval(int milliseconds) {
  if (milliseconds == FInterval) return;
  FInterval = milliseconds;
  if (HaveBackend()) Backend().TimerChanged(*this);
}

void TTimer::SetEnabled(bool enabled) {
  if (enabled == FEnabled) return;  // enabling again does not restart the timer
  FEnabled = enabled;
  if (HaveBackend()) Backend().TimerChanged(*this);
}

void TTimer::Tick() {
  if (FEnabled && OnTimer) Application->RunHandler(this, [this] { OnTimer(this); });
}

// --- TForm --------------------------------------------------------------------------------------

TForm::TForm(TComponent* AOwner) : TWinControl(AOwner) {
  // Controls start out visible, but a form stays hidden until Show. CanFocusOrClick therefore
  // refuses clicks on the controls inside it until then.
  SetVisible(false);
  Screen->FForms.push_back(this);
}

TForm::~TForm() {
  if (FShowing && HaveBackend()) Backend().ShowForm(*this, false);
  std::erase(Screen->FForms, this);
  if (Application->MainForm == this) Application->MainForm = nullptr;
  // The controls the form owns still exist here, as they are destroyed later in ~TComponent, but
  // the form has already left Screen's list and is no longer the main form.
  if (OnDestroy) {
    TBusyGuard guard(this);
    OnDestroy(this);
  }
}

TRect TForm::FrameInsets() const { return Backend().FrameInsets(*this); }

void TForm::SetClientSize(int width, int height) {
  TRect f = FrameInsets();
  // With frame sides of 8, a top of 30 and a bottom of 8, a client size of 400 x 300 asks for an
  // outer size of 416 x 338.
  SetBounds(Left(), Top(), width + f.Left + f.Right, height + f.Top + f.Bottom);
  // Set after SetBounds, which clears the flag whenever the outer size changes.
  FKeepsClientSize = true;
}

void TForm::SetBounds(int left, int top, int width, int height) {
  const bool moved = left != Left() || top != Top();
  if (width != Width() || height != Height()) FKeepsClientSize = false;  // a move alone keeps it
  TRect f = FrameInsets();
  // The client size must be up to date before the base call, whose Realign reads it through
  // ClientRect.
  FClientWidth = std::max(0, width - f.Left - f.Right);
  FClientHeight = std::max(0, height - f.Top - f.Bottom);
  TWinControl::SetBounds(left, top, width, height);
  // The base call returns early when the outer bounds are unchanged, yet the frame may have
  // changed and the client area with it, so the children are laid out here in any case.
  Realign();
  // Moves made before DoCreate, while the form is still being built, do not reach WMMove.
  if (moved && FCreated) {
    TWMMove message;
    message.XPos = left;
    message.YPos = top;
    TBusyGuard guard(this);
    WMMove(message);
  }
}

void TForm::DoCreate() {
  FCreated = true;
  TBusyGuard guard(this);
  if (OnCreate) OnCreate(this);
}

void TForm::Show() {
  if (FShowing) return;
  if (Position == TPosition::poScreenCenter || Position == TPosition::poMainFormCenter) {
    const TRect area = Screen->WorkAreaRect();
    TRect over = area;
    if (Position == TPosition::poMainFormCenter && Application->MainForm && Application->MainForm != this)
      over = Application->MainForm->BoundsRect();
    // Centred on a main form that reaches past the screen, the form would too, and its buttons
    // with it: it is kept inside the work area, as far as it fits there (its top-left first).
    const int left = std::max(area.Left, std::min(over.Left + (over.Width() - Width()) / 2, area.Right - Width()));
    // With a work area from 0 to 1040, a main form at 800 with height 400 and this form 300 high,
    // centring gives 850, and the limit 1040 - 300 brings it to 740.
    const int top = std::max(area.Top, std::min(over.Top + (over.Height() - Height()) / 2, area.Bottom - Height()));
    SetBounds(left, top, Width(), Height());
  }
  SetVisible(true);
  // Set before OnShow, so that a Show called from the handler returns at once and a Hide called
  // from it takes effect.
  FShowing = true;
  {
    TBusyGuard guard(this);
    if (OnShow) OnShow(this);
  }
  // OnShow may have hidden the form again, and then the backend must not show it.
  if (FShowing) Backend().ShowForm(*this, true);
}

void TForm::Hide() {
  if (!FShowing) return;
  FShowing = false;
  SetVisible(false);
  Backend().ShowForm(*this, false);
}

TModalResult TForm::ShowModal() {
  FModal = true;
  // A result left from an earlier showing would otherwise end the new modal loop at once. It is
  // cleared before Show, so a result set in OnShow counts.
  FModalResult = mrNone;
  Show();
  TModalResult result = Backend().RunModal(*this);
  FModal = false;
  Hide();
  return result;
}

bool TForm::CloseModal() {
  TCloseAction action = TCloseAction::caHide;
  {
    TBusyGuard guard(this);
    if (OnClose) OnClose(this, action);
  }
  if (action == TCloseAction::caNone) {
    // Clearing the result keeps the modal loop waiting for another answer.
    FModalResult = mrNone;
    return false;
  }
  if (action == TCloseAction::caFree) Release();
  return true;
}

bool TForm::CloseQuery() {
  bool canClose = true;
  if (OnCloseQuery) {
    TBusyGuard guard(this);
    OnCloseQuery(this, canClose);
  }
  return canClose;
}

bool TForm::IsShortCut(TShortCut key, TControl* focused) {
  // An empty key is refused because menu items without a shortcut hold an empty one too and would
  // match it.
  if (!key || !Showing()) return false;
  if (focused && focused->PopupMenu && focused->CanFocusOrClick())
    for (const TMenuItem& item : focused->PopupMenu->Items)
      if (item.ShortCut == key && item.Enabled && item.OnClick) {
        TBusyGuard guard(this);
        item.OnClick(focused->PopupMenu);
        return true;
      }
  // The form's buttons, in the order they were made.
  std::vector<TcxButton*> buttons;
  // Walks the ownership tree in depth, taking the lambda as its own argument so it can call
  // itself. The buttons are gathered before any is clicked, so a handler that creates components
  // does not disturb the walk.
  auto collect = [&](auto&& self, const TComponent& owner) -> void {
    for (TComponent* c : owner.Components()) {
      if (auto* b = dynamic_cast<TcxButton*>(c)) buttons.push_back(b);
      self(self, *c);
    }
  };
  collect(collect, *this);
  const bool inMemo = dynamic_cast<TcxMemo*>(focused) != nullptr;
  for (TcxButton* b : buttons) {
    // Escape and Enter count here only without modifiers, so Ctrl+Enter does not press the default
    // button unless that is its ShortCut.
    const bool takes = (b->ShortCut && b->ShortCut == key) || (b->Cancel && key == TShortCut{KeyEscape, 0}) ||
                       (b->Default && !inMemo && key == TShortCut{KeyReturn, 0});
    // A matching button that is disabled or hidden refuses the click, and the search goes on to
    // the next match.
    if (takes && b->Click()) return true;
  }
  return false;
}

void TForm::Close() {
  if (!CloseQuery()) return;
  if (FModal) {
    // A modal form only gets a result here, and one already set is kept. OnClose is left to
    // CloseModal, so it does not run twice for one close.
    if (FModalResult == mrNone) FModalResult = mrCancel;
    return;
  }
  TCloseAction action = TCloseAction::caHide;
  {
    TBusyGuard guard(this);
    if (OnClose) OnClose(this, action);
  }
  switch (action) {
    case TCloseAction::caHide: Hide(); break;
    case TCloseAction::caFree: Release(); break;
    default: break;
  }
}

void TForm::Release() {
  // The form is queued for destruction once, however often this is called.
  if (FReleasePending) return;
  FReleasePending = true;
  Application->PostRelease(this);
}

void TForm::WMMove(TWMMove&) {}
void TForm::WMMoving(TMessage&) {}

// --- TBusyGuard ---------------------------------------------------------------------------------

TBusyGuard::TBusyGuard(TComponent* component) : FForm(component ? component->OwnerForm() : nullptr) {
  // A count and not a flag, because handlers nest. The form is looked up once and kept, so the
  // destructor lowers the same form's count even if the handler destroyed the component.
  if (FForm) ++FForm->FBusy;
}

TBusyGuard::~TBusyGuard() {
  if (FForm) --FForm->FBusy;
}

}  // namespace vcl
