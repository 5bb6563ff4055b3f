// The backend-independent part of the VCL subset: the object model, the
// window-thread call queue and the application object.
#include <algorithm>
#include <utility>

#include "vcl/vcl.h"
#include "vcl/vcl_backend.h"

// Never destroyed: the event thread may still queue a call while the program
// ends, and the queue must outlive it.
TApplication* Application = new TApplication;

void TStrings::Clear()
{
    items_.clear();
    owner_->items_changed(*this, -1);
}

int TStrings::AddObject(const std::string& text, std::intptr_t value)
{
    items_.emplace_back(text, value);
    int index = Count() - 1;
    owner_->items_changed(*this, index);
    return index;
}

TControl::TControl(TForm* parent, ControlKind kind, std::string name)
    : parent_(parent), kind_(kind), name_(std::move(name))
{
    if (parent_) parent_->controls_.push_back(this);
}

TControl::~TControl()
{
    if (parent_) {
        auto& list = parent_->controls_;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }
}

void TControl::SetBounds(int left, int top, int width, int height)
{
    left_ = left;
    top_ = top;
    width_ = width;
    height_ = height;
}

void TControl::SetCaption(const std::string& caption)
{
    caption_ = caption;
    vcl_backend::control_changed(*this);
}

void TControl::SetEnabled(bool enabled)
{
    if (enabled_ == enabled) return;
    enabled_ = enabled;
    vcl_backend::control_changed(*this);
}

namespace {

// Runs an event handler as the message loop does: an exception that escapes
// it is shown and the loop goes on. It never crosses the toolkit's frames.
template <class F> void guarded(F&& handler)
{
    try {
        handler();
    } catch (...) {
        Application->HandleException();
    }
}

}  // namespace

void TButton::Click()
{
    if (Enabled() && OnClick) guarded([&] { OnClick(this); });
}

TComboBox::TComboBox(TForm* parent, std::string name) : TControl(parent, ControlKind::ComboBox, std::move(name)) { }

void TComboBox::items_changed(TStrings&, int added_index)
{
    if (added_index < 0) item_index_ = -1;
    vcl_backend::combo_changed(*this);
}

void TComboBox::DropDown()
{
    if (Enabled() && OnDropDown) guarded([&] { OnDropDown(this); });
}

void TComboBox::Select(int index)
{
    if (!Enabled() || index < 0 || index >= items_.Count()) return;
    item_index_ = index;
    vcl_backend::combo_changed(*this);
    if (OnSelect) guarded([&] { OnSelect(this); });
}

void TMemo::items_changed(TStrings& strings, int added_index)
{
    if (added_index < 0) {
        vcl_backend::memo_appended(*this, {}, static_cast<std::size_t>(-1));
        return;
    }
    std::vector<std::string> added{strings.Strings(added_index)};
    const std::size_t removed = trim(0);
    vcl_backend::memo_appended(*this, added, removed);
}

std::size_t TMemo::trim(std::size_t incoming)
{
    auto& items = lines_.items_;
    if (max_lines_ == 0 || items.size() + incoming <= max_lines_) return 0;
    const std::size_t removed = std::min(items.size(), items.size() + incoming - max_lines_);
    items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(removed));
    return removed;
}

void TMemo::SetMaxLines(std::size_t count)
{
    max_lines_ = count;
    if (const std::size_t removed = trim(0)) vcl_backend::memo_appended(*this, {}, removed);
}

void TMemo::AddLines(const std::vector<std::string>& lines)
{
    if (lines.empty()) return;
    // Of a batch longer than the limit only its last lines would be kept.
    const std::size_t keep = max_lines_ == 0 ? lines.size() : std::min(lines.size(), max_lines_);
    std::vector<std::string> kept(lines.end() - static_cast<std::ptrdiff_t>(keep), lines.end());
    const std::size_t removed = trim(keep);
    for (const std::string& line : kept) lines_.items_.emplace_back(line, 0);
    vcl_backend::memo_appended(*this, kept, removed);
}

TForm::TForm(TApplication*) { }

TForm::~TForm()
{
    vcl_backend::unrealize(*this);
    // The controls unlink themselves from controls_ as they go.
    owned_.clear();
}

void TForm::SetBounds(int left, int top, int width, int height)
{
    left_ = left;
    top_ = top;
    width_ = width;
    height_ = height;
}

TControl* TForm::FindControl(const std::string& name) const
{
    for (TControl* c : controls_)
        if (c->Name() == name) return c;
    return nullptr;
}

void TForm::Close()
{
    closed_ = true;
    if (Application && Application->MainForm() == this) vcl_backend::quit();
}

TApplication::~TApplication() = default;

void TApplication::Initialize()
{
    terminated_ = false;
}

void TApplication::adopt_form(std::unique_ptr<TForm> form)
{
    if (!main_form_) main_form_ = form.get();
    vcl_backend::realize(*form);
    forms_.push_back(std::move(form));
}

void TApplication::Run()
{
    if (main_form_) vcl_backend::run(*this);
}

int TApplication::MessageBox(const char* text, const char* caption, unsigned flags)
{
    return vcl_backend::message_box(text ? text : "", caption ? caption : "", flags);
}

void TApplication::Terminate()
{
    terminated_ = true;
    vcl_backend::quit();
}

void TApplication::ShowException(const Exception* e)
{
    MessageBox(e ? e->Message.c_str() : "", Title.c_str(), MB_OK | MB_ICONSTOP);
}

void TApplication::HandleException()
{
    try {
        throw;
    } catch (const Exception& e) {
        ShowException(&e);
    } catch (...) {
        // Anything else is shown as an Exception without a message.
        Exception e("");
        ShowException(&e);
    }
}

void TApplication::queue_call(std::function<void()> call)
{
    bool first;
    {
        std::lock_guard lock(queue_mutex_);
        first = queue_.empty();
        queue_.push_back(std::move(call));
    }
    // One wake-up per batch: the drain takes everything queued until then.
    if (first) vcl_backend::wake();
}

int TApplication::process_queued_calls()
{
    // Only what was queued when this began: calls that keep queueing more
    // (a log filled faster than it is shown) must not keep the loop from
    // input, painting and its own end.
    std::size_t due;
    {
        std::lock_guard lock(queue_mutex_);
        due = queue_.size();
    }
    int done = 0;
    for (; due > 0; --due) {
        std::function<void()> call;
        {
            std::lock_guard lock(queue_mutex_);
            if (queue_.empty()) break;
            call = std::move(queue_.front());
            queue_.pop_front();
        }
        guarded(call);
        ++done;
    }
    bool more;
    {
        std::lock_guard lock(queue_mutex_);
        more = !queue_.empty();
    }
    // What was queued meanwhile found the queue busy and woke nobody.
    if (more) vcl_backend::wake();
    return done;
}

void TApplication::call_later(unsigned ms, std::function<void()> call)
{
    vcl_backend::timer(ms, [call = std::move(call)] { guarded(call); });
}

void TApplication::destroy_forms()
{
    {
        std::lock_guard lock(queue_mutex_);
        queue_.clear();
    }
    // Secondary forms first, the main form last.
    while (!forms_.empty()) {
        auto it = std::find_if(forms_.begin(), forms_.end(), [&](auto& f) { return f.get() != main_form_; });
        if (it == forms_.end()) it = forms_.begin();
        if (it->get() == main_form_) main_form_ = nullptr;
        forms_.erase(it);
    }
}
