// The window TFmain on the headless VCL backend: its controls, the handlers
// against fake serial devices and pseudo-terminals, the log hand-over and the
// results file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Wmain.h"
#include "Wmain_form.h"
#include "Wmain_layout.h"
#include "controls.h"
#include "serial_event.h"
#include "vcl/vcl_headless.h"
#include "winapi/winapi_fake.h"
#include "window_support.h"

using namespace std::chrono_literals;
using window_support::Pty;
using window_support::ScratchDir;

namespace {

const std::string SPOJENO = "Spojeno !";
const std::string ODPOJENO = "Odpojeno !";
const std::string SENT = "Příkaz odeslán";
const std::string RELEASED = "Nyní lze otevřít soubor Vysledky.Txt";

// Counts the blocks handed to the window's handler, so that a test knows when
// every frame it wrote has been handled; can hold the event thread at a block
// as a handler that takes too long would.
std::atomic<int> blocks_received{0};
std::mutex hold_mutex;
std::condition_variable hold_changed;
bool hold_blocks = false;
bool holding = false;

void counting_handler(Tserial_event* port, int code)
{
    if (code == SN_RECEIVED) {
        std::unique_lock lock(hold_mutex);
        if (hold_blocks) {
            holding = true;
            hold_changed.notify_all();
            hold_changed.wait_for(lock, 30s, [] { return !hold_blocks; });
            holding = false;
        }
    }
    wmain_serial_handler(port, code);
    if (code == SN_RECEIVED) ++blocks_received;
}

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        vcl_headless::reset();
        block_mode = DATA_BLOCK_SIZE;
        selected_port = 0;
        log_sink.drain();
        blocks_received = 0;
        form = std::make_unique<TFmain>(Application);
        serial_port.set_handler(counting_handler);
    }

    void TearDown() override
    {
        wmain_program_end();
        form.reset();
        Application->process_queued_calls();
        for (const std::string& name : fakes) winapi_fake::remove_device(name);
    }

    std::shared_ptr<winapi_fake::Device> fake(const std::string& name)
    {
        fakes.push_back(name);
        return winapi_fake::add_device(name);
    }

    std::vector<std::string> memo() { return support::memo_lines(*form->Memo1); }

    int memo_count(const std::string& line) { return support::memo_count(*form->Memo1, line); }

    // Drains the window's queue until the log holds `line` `times` times.
    bool wait_log(const std::string& line, int times = 1)
    {
        return vcl_headless::drain_until([&] { return memo_count(line) >= times; });
    }

    bool wait_blocks(int n)
    {
        return vcl_headless::drain_until([&] { return blocks_received.load() >= n; });
    }

    std::set<std::string> enabled_buttons() const
    {
        std::set<std::string> on;
        for (TButton* b : {form->Button1, form->Button2, form->Button3, form->Start, form->Stop})
            if (b->Enabled()) on.insert(b->Caption());
        return on;
    }

    // Drops the list down and chooses the item of COMn, as a user would.
    void choose(int n) { ASSERT_TRUE(support::choose_port(*form->Porty, n)) << "COM" << n << " is not in the list"; }

    // Connects to COMn of a fake device and waits for the thread to start.
    std::shared_ptr<winapi_fake::Device> connect_fake(int n)
    {
        auto device = fake("COM" + std::to_string(n));
        choose(n);
        form->Button1->Click();
        EXPECT_TRUE(wait_log(SPOJENO));
        return device;
    }

    // Clicks a button that queues a command and waits until it has been sent,
    // so that the next command is not refused as busy.
    void command(TButton* button)
    {
        int before = memo_count(SENT);
        button->Click();
        ASSERT_TRUE(wait_log(SENT, before + 1));
    }

    // The results file after its two header lines.
    std::string results_body()
    {
        const std::string file = scratch.read("Vysledky.txt");
        const std::size_t end = file.find("LC\r\n");
        return end == std::string::npos ? "(no header) " + file : file.substr(end + 4);
    }

    static void send_frame(winapi_fake::Device& device, int counter)
    {
        auto f = window_support::sample_frame(counter);
        device.send(f.data(), f.size());
    }

    // The one warning box shown, with the caption "WinFile", and the program ending.
    static void expect_file_warning(const std::string& text)
    {
        auto boxes = vcl_headless::message_boxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, text);
        EXPECT_EQ(boxes[0].caption, "WinFile");
        EXPECT_EQ(boxes[0].flags, MB_OK | MB_ICONEXCLAMATION);
        EXPECT_TRUE(Application->Terminated());
    }

    ScratchDir scratch;
    std::unique_ptr<TFmain> form;
    std::vector<std::string> fakes;
};

// Holds the event thread in the handler at the next block, until let_go().
class HeldBlock {
public:
    HeldBlock()
    {
        std::lock_guard lock(hold_mutex);
        hold_blocks = true;
    }
    ~HeldBlock() { let_go(); }
    bool wait_held()
    {
        std::unique_lock lock(hold_mutex);
        return hold_changed.wait_for(lock, 5s, [] { return holding; });
    }
    bool held()
    {
        std::lock_guard lock(hold_mutex);
        return holding;
    }
    void let_go()
    {
        {
            std::lock_guard lock(hold_mutex);
            hold_blocks = false;
        }
        hold_changed.notify_all();
    }
};

TEST_F(WindowTest, ControlsAsTheFormDefinesThem)
{
    // The kinds the layout table does not say; every other property comes from it.
    const std::pair<const char*, ControlKind> kinds[] = {
        {"Panel2", ControlKind::Panel},
        {"Panel1", ControlKind::Panel},
        {"Porty", ControlKind::ComboBox},
        {"Button1", ControlKind::Button},
        {"Button3", ControlKind::Button},
        {"Start", ControlKind::Button},
        {"Stop", ControlKind::Button},
        {"Button2", ControlKind::Button},
        {"Memo1", ControlKind::Memo},
    };
    EXPECT_EQ(form->Caption(), "Dravelin");
    EXPECT_EQ(form->Left(), wmain_layout::FORM.left);
    EXPECT_EQ(form->Top(), wmain_layout::FORM.top);
    EXPECT_EQ(form->Width(), wmain_layout::FORM.width);
    EXPECT_EQ(form->Height(), wmain_layout::FORM.height);
    EXPECT_EQ(form->Color, clBtnFace);
    EXPECT_EQ(form->Font.Name, "MS Sans Serif");
    EXPECT_EQ(form->Font.Height, -11);
    EXPECT_EQ(form->Porty->ItemHeight, 13);
    EXPECT_EQ(form->Porty->Items()->Count(), 0);
    EXPECT_EQ(form->Memo1->Lines()->Count(), 0);

    ASSERT_EQ(form->Controls().size(), std::size(wmain_layout::CONTROLS));
    ASSERT_EQ(std::size(kinds), std::size(wmain_layout::CONTROLS));
    // The panels first in the window's list: they lie beneath the others.
    EXPECT_EQ(form->Controls()[0]->Kind(), ControlKind::Panel);
    EXPECT_EQ(form->Controls()[1]->Kind(), ControlKind::Panel);
    for (const auto& [name, kind] : kinds) {
        SCOPED_TRACE(name);
        const wmain_layout::Control* e = wmain_layout::find(name);
        ASSERT_NE(e, nullptr);
        TControl* c = form->FindControl(name);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->Kind(), kind);
        EXPECT_EQ(c->Left(), e->bounds.left);
        EXPECT_EQ(c->Top(), e->bounds.top);
        EXPECT_EQ(c->Width(), e->bounds.width);
        EXPECT_EQ(c->Height(), e->bounds.height);
        EXPECT_EQ(c->Caption(), e->caption);
        EXPECT_EQ(c->TabOrder(), e->tab_order);
        EXPECT_EQ(c->Enabled(), e->enabled);
    }
}

TEST_F(WindowTest, ButtonStatesThroughTheConnection)
{
    auto device = fake("COM7");
    const std::set<std::string> none;
    const std::set<std::string> chosen = {"Spojit", "Odpojit"};
    const std::set<std::string> all = {"Spojit", "Odpojit", "Start", "Stop", "Test"};
    struct Step {
        const char* what;
        std::function<void()> act;
        std::set<std::string> enabled;
    };
    const Step steps[] = {
        {"program start", [] {}, none},
        {"list dropped down", [&] { form->Porty->DropDown(); }, none},
        {"port chosen", [&] { choose(7); }, chosen},
        {"Spojit",
            [&] {
                form->Button1->Click();
                ASSERT_TRUE(wait_log(SPOJENO));
            },
            all},
        {"Start", [&] { command(form->Start); }, all},
        {"Stop", [&] { command(form->Stop); }, all},
        {"Test", [&] { command(form->Button2); }, all},
        {"list dropped down while connected", [&] { form->Porty->DropDown(); }, all},
        {"Odpojit", [&] { form->Button3->Click(); }, chosen},
        {"Spojit again",
            [&] {
                form->Button1->Click();
                ASSERT_TRUE(wait_log(SPOJENO, 2));
            },
            all},
        {"Odpojit again", [&] { form->Button3->Click(); }, chosen},
        {"disabled buttons do nothing",
            [&] {
                form->Start->Click();
                form->Button2->Click();
            },
            chosen},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        EXPECT_EQ(enabled_buttons(), step.enabled);
    }
    EXPECT_TRUE(vcl_headless::message_boxes().empty());
    EXPECT_FALSE(Application->Terminated());
    EXPECT_EQ(selected_port, 7);
    // Start, Stop, Test, and the "E" of each Odpojit unless closing the port
    // cut it off; the disabled clicks sent nothing.
    auto got = device->receive(16, 200);
    std::string commands(got.begin(), got.end());
    EXPECT_EQ(commands.substr(0, 3), "DEF");
    EXPECT_EQ(commands.find_first_not_of('E', 3), std::string::npos) << commands;
    EXPECT_LE(commands.size(), 5u);
}

TEST_F(WindowTest, OdpojitWithoutAnOpenFileWarnsAndTerminates)
{
    struct Case {
        const char* what;
        int connects;
        int disconnects;
    };
    for (const Case& c : {Case{"before any Spojit", 0, 1}, Case{"a second Odpojit", 1, 2}}) {
        SCOPED_TRACE(c.what);
        vcl_headless::reset();
        fake("COM3");
        choose(3);
        for (int i = 0; i < c.connects; ++i) form->Button1->Click();
        for (int i = 0; i < c.disconnects; ++i) {
            EXPECT_TRUE(vcl_headless::message_boxes().empty());
            EXPECT_FALSE(Application->Terminated());
            form->Button3->Click();
        }
        expect_file_warning("Soubor Vysledky.txt nelze zavřít");
        // The rest of the handler still ran.
        EXPECT_EQ(enabled_buttons(), (std::set<std::string>{"Spojit", "Odpojit"}));
        EXPECT_EQ(memo().back(), RELEASED);
    }
}

TEST_F(WindowTest, SpojitOnAPortThatCannotBeOpened)
{
    fake("COM9");
    choose(9);
    winapi_fake::remove_device("COM9");
    std::time_t before = std::time(nullptr);
    form->Button1->Click();
    std::time_t after = std::time(nullptr);

    EXPECT_EQ(enabled_buttons(), (std::set<std::string>{"Spojit", "Odpojit", "Start", "Stop", "Test"}));
    EXPECT_TRUE(vcl_headless::message_boxes().empty());
    form->Start->Click();  // goes nowhere, and says so only by the missing "Příkaz odeslán"
    vcl_headless::drain();
    EXPECT_EQ(memo_count(SPOJENO), 0);
    EXPECT_EQ(memo_count(SENT), 0);
    EXPECT_FALSE(serial_port.is_running());

    form->Button3->Click();
    EXPECT_TRUE(vcl_headless::message_boxes().empty());
    std::string file = scratch.read("Vysledky.txt");
    bool matched = false;
    for (std::time_t t = before; t <= after && !matched; ++t) {
        std::tm local{};
        localtime_r(&t, &local);
        char header[RESULTS_HEADER_CAPACITY];
        std::string expected(header, format_results_header(header, local));
        std::string crlf;
        for (char ch : expected) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
        matched = file == crlf;
    }
    EXPECT_TRUE(matched) << file;
    EXPECT_EQ(file.substr(file.size() - 6), "\" LC\r\n");
}

TEST_F(WindowTest, SpojitWhenTheResultsFileCannotBeCreated)
{
    std::filesystem::create_directory(scratch.path() / "Vysledky.txt");
    auto device = fake("COM4");
    choose(4);
    form->Button1->Click();
    expect_file_warning("Soubor Vysledky.txt nelze otevřít");
    EXPECT_EQ(enabled_buttons(), (std::set<std::string>{"Spojit", "Odpojit"}));
    // The file comes first: without it the port is never opened, and the
    // program's end has nothing to close.
    EXPECT_EQ(device->open_count(), 0);
    wmain_program_end();
    EXPECT_FALSE(device->is_open());
}

TEST_F(WindowTest, ModeAndReadSizeAfterTheButtons)
{
    struct Case {
        const char* what;
        std::vector<TButton * TFmain::*> clicks;
        std::string commands;
        int mode;
    };
    const Case cases[] = {
        {"connect only", {}, "", 64},
        {"Test", {&TFmain::Button2}, "F", 52},
        {"Test, Stop keeps test mode", {&TFmain::Button2, &TFmain::Stop}, "FE", 52},
        {"Test, Start", {&TFmain::Button2, &TFmain::Start}, "FD", 64},
        {"Start, Stop", {&TFmain::Start, &TFmain::Stop}, "DE", 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        block_mode = DATA_BLOCK_SIZE;
        auto device = connect_fake(5);
        for (auto button : c.clicks) command(form.get()->*button);
        EXPECT_EQ(block_mode.load(), c.mode);
        EXPECT_EQ(serial_port.current_read_size(), c.mode);
        auto got = device->receive(16, c.commands.empty() ? 0 : 200);
        EXPECT_EQ(std::string(got.begin(), got.end()), c.commands);
        form->Button3->Click();
        winapi_fake::remove_device("COM5");
    }
}

// "Test" and "Start" from the other mode start the reads again with the
// command's answer: whatever the read posted before held (part of a block, or
// bytes still waiting in the system) is dropped, and the next read has the
// answer's size.
TEST_F(WindowTest, ReadsStartAgainWithTheAnswerOfTestAndStart)
{
    const std::string reply = "AaBbCcDdEeFfGgHhIiJjKkLlMmNnOoPpQqRrSsTtUuVvWwXxYyZz";
    ASSERT_EQ(reply.size(), 52u);
    auto device = connect_fake(6);
    ASSERT_TRUE(device->wait_reads(1, 5000));

    // The 64-byte read posted at connect holds the start of a frame that was
    // cut off; "Test" drops it, and the reply alone is one block, one line.
    auto frame = window_support::sample_frame(10);
    device->send(frame.data(), 20);
    command(form->Button2);
    EXPECT_EQ(device->receive(1, 200), std::vector<unsigned char>{'F'});
    device->send(reply.data(), reply.size());
    ASSERT_TRUE(wait_blocks(1));
    ASSERT_TRUE(wait_log(reply));

    // "Start" from test mode: the 30 bytes already waiting are dropped, and
    // the frames after the command are whole blocks.
    device->send(reply.data(), 30);
    command(form->Start);
    EXPECT_EQ(device->receive(1, 200), std::vector<unsigned char>{'D'});
    device->send(frame.data(), frame.size());
    device->send(frame.data(), frame.size());
    ASSERT_TRUE(wait_blocks(3));
    form->Button3->Click();
    EXPECT_EQ(memo_count(reply), 1);

    EXPECT_EQ(results_body(), window_support::sample_lines(1) + window_support::sample_lines(1));
    // The read of each realignment asks for the answer's size: the one at
    // connect, the reply's, the one after the reply, the first frame's.
    const std::vector<DWORD> sizes = device->read_sizes();
    ASSERT_GE(sizes.size(), 4u);
    EXPECT_EQ(std::vector<DWORD>(sizes.begin(), sizes.begin() + 4), (std::vector<DWORD>{64, 52, 52, 64}));
}

// "Start" in data mode starts nothing again: frames still waiting from before
// a "Stop" are recorded.
TEST_F(WindowTest, StartInDataModeKeepsTheFramesStillWaiting)
{
    auto device = connect_fake(7);
    command(form->Start);
    HeldBlock hold;
    for (int counter : {10, 30, 50}) {
        auto f = window_support::sample_frame(counter);
        device->send(f.data(), f.size());
    }
    // The first frame is in the handler, the other two wait in the system.
    ASSERT_TRUE(hold.wait_held());
    form->Stop->Click();
    form->Start->Click();
    hold.let_go();
    ASSERT_TRUE(wait_blocks(3));
    form->Button3->Click();
    std::string file = scratch.read("Vysledky.txt");
    const std::string body =
        window_support::sample_lines(1) + window_support::sample_lines(3) + window_support::sample_lines(5);
    ASSERT_GT(file.size(), body.size());
    EXPECT_EQ(file.substr(file.size() - body.size()), body);
}

// Bytes that came while no connection was open (the rest of a frame whose
// start a closed connection's read had taken) would shift every frame of the
// next connection: it starts from what comes after its open.
TEST_F(WindowTest, SpojitStartsAfterWhatCameWhileThePortWasClosed)
{
    auto device = connect_fake(9);
    command(form->Start);
    form->Button3->Click();
    auto frame = window_support::sample_frame(30);
    device->send(frame.data() + 20, frame.size() - 20);
    form->Button1->Click();
    ASSERT_TRUE(wait_log(SPOJENO, 2));
    ASSERT_TRUE(device->wait_reads(2, 5000));
    device->send(frame.data(), frame.size());
    ASSERT_TRUE(wait_blocks(1));
    form->Button3->Click();
    EXPECT_EQ(results_body(), window_support::sample_lines(3));
}

// The read size outlives connections and the event thread may post its first
// read before open_port returns: that read already has the mode's size.
TEST_F(WindowTest, FirstReadOfAConnectionHasTheModesSize)
{
    serial_port.set_read_size(1);  // as before any connection
    auto device = fake("COM6");
    choose(6);
    winapi_fake::return_from_next_thread_start_when([device] { return !device->read_sizes().empty(); });
    form->Button1->Click();
    ASSERT_TRUE(wait_log(SPOJENO));
    ASSERT_FALSE(device->read_sizes().empty());
    EXPECT_EQ(device->read_sizes()[0], 64u);
}

// The handler gets the results file only once its header is in it, and before
// the port opens: a frame handled while "Spojit" is still at work (here, as it
// enables the buttons) comes after the header, and is not lost.
TEST_F(WindowTest, NoLineComesBeforeTheHeader)
{
    auto device = fake("COM8");
    choose(8);
    bool frame_sent = false;
    vcl_headless::set_on_control_changed([&](TControl& c) {
        if (&c != form->Start || !form->Start->Enabled() || std::exchange(frame_sent, true)) return;
        auto f = window_support::sample_frame(10);
        device->send(f.data(), f.size());
        for (auto deadline = std::chrono::steady_clock::now() + 5s;
             blocks_received.load() < 1 && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::yield();
    });
    form->Button1->Click();
    vcl_headless::set_on_control_changed(nullptr);
    ASSERT_TRUE(frame_sent);
    ASSERT_EQ(blocks_received.load(), 1);
    form->Button3->Click();
    const std::string file = scratch.read("Vysledky.txt");
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file[0], '"') << file;
    EXPECT_EQ(results_body(), window_support::sample_lines(1)) << file;
}

TEST_F(WindowTest, PortListFollowsThePortsDirectory)
{
    Pty a, b, c, d, e;
    auto names = [&] {
        form->Porty->DropDown();
        std::vector<std::string> list;
        int last = 0;
        for (int i = 0; i < form->Porty->Items()->Count(); ++i) {
            auto n = form->Porty->Items()->Objects(i);
            EXPECT_GT(n, last) << "ascending";
            EXPECT_EQ(form->Porty->Items()->Strings(i), "COM" + std::to_string(n));
            last = static_cast<int>(n);
            list.push_back(form->Porty->Items()->Strings(i));
        }
        return list;
    };
    auto has = [](const std::vector<std::string>& list, const char* name) {
        return std::find(list.begin(), list.end(), name) != list.end();
    };

    scratch.link("COM3", a.slave_name());
    scratch.link("COM12", b.slave_name());
    scratch.link("COM5", "/nonexistent/tty");
    // The highest port the program offers is COM63; an entry above it is not asked about.
    scratch.link("COM63", d.slave_name());
    scratch.link("COM64", e.slave_name());
    auto first = names();
    EXPECT_TRUE(has(first, "COM3"));
    EXPECT_TRUE(has(first, "COM12"));
    EXPECT_FALSE(has(first, "COM5"));
    EXPECT_FALSE(has(first, "COM40"));
    EXPECT_TRUE(has(first, "COM63"));
    EXPECT_FALSE(has(first, "COM64"));

    scratch.unlink("COM3");
    scratch.link("COM40", c.slave_name());
    auto second = names();
    EXPECT_FALSE(has(second, "COM3"));
    EXPECT_TRUE(has(second, "COM12"));
    EXPECT_TRUE(has(second, "COM40"));
    EXPECT_EQ(second.size(), first.size());
    EXPECT_EQ(form->Porty->ItemIndex(), -1);
}

TEST_F(WindowTest, WholeSessionOverAPtyGivesTheExactFile)
{
    Pty pty;
    scratch.link("COM5", pty.slave_name());
    choose(5);
    std::time_t before = std::time(nullptr);
    form->Button1->Click();
    std::time_t after = std::time(nullptr);
    ASSERT_TRUE(wait_log(SPOJENO));

    command(form->Start);
    EXPECT_EQ(pty.read(1, 2s), "D");
    std::vector<std::uint8_t> frames;
    for (int counter : {10, 30, 210, 10}) {
        auto f = window_support::sample_frame(counter);
        frames.insert(frames.end(), f.begin(), f.end());
    }
    pty.write(frames);
    ASSERT_TRUE(wait_blocks(4));
    command(form->Stop);
    EXPECT_EQ(pty.read(1, 2s), "E");
    form->Button3->Click();
    EXPECT_TRUE(vcl_headless::message_boxes().empty());

    std::string body = window_support::sample_lines(1) + window_support::sample_lines(3) +
        window_support::sample_lines(21) + window_support::sample_lines(1);
    std::string file = scratch.read("Vysledky.txt");
    bool matched = false;
    for (std::time_t t = before; t <= after && !matched; ++t) {
        std::tm local{};
        localtime_r(&t, &local);
        char text[RESULTS_HEADER_CAPACITY];
        std::string header(text, format_results_header(text, local));
        std::string crlf;
        for (char ch : header) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
        matched = file == crlf + body;
    }
    EXPECT_TRUE(matched) << file;

    // The log in the order of events: the disconnect's line before the window's last.
    auto lines = memo();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.front(), SPOJENO);
    EXPECT_EQ(lines[lines.size() - 2], ODPOJENO);
    EXPECT_EQ(lines.back(), RELEASED);
    EXPECT_EQ(memo_count("Přenos dat zahájen"), 1);
    EXPECT_EQ(memo_count("Přenos dat ukončen"), 1);
}

// "Vysledky-YYYYMMDD-HHMMSS.txt", or with "-N" before the extension.
bool is_kept_name(const std::string& name)
{
    auto digits = [&](std::size_t at, std::size_t n) {
        if (at + n > name.size()) return false;
        for (std::size_t i = at; i < at + n; ++i)
            if (name[i] < '0' || name[i] > '9') return false;
        return true;
    };
    const std::string stem = "Vysledky-", extension = ".txt";
    if (name.rfind(stem, 0) != 0 || !digits(9, 8) || name.size() < 25 || name[17] != '-' || !digits(18, 6))
        return false;
    std::size_t at = 24;
    if (name[at] == '-') {
        std::size_t n = 0;
        while (digits(at + 1 + n, 1)) ++n;
        if (n == 0) return false;
        at += 1 + n;
    }
    return name.compare(at, std::string::npos, extension) == 0;
}

// The files "Spojit" kept aside under a name with their time, with what each holds.
std::vector<std::pair<std::string, std::string>> kept_files(const ScratchDir& scratch)
{
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& entry : std::filesystem::directory_iterator(scratch.path())) {
        const std::string name = entry.path().filename().string();
        if (is_kept_name(name)) found.emplace_back(name, scratch.read(name));
    }
    std::sort(found.begin(), found.end());
    return found;
}

TEST_F(WindowTest, SpojitWhileConnectedKeepsTheEarlierRecording)
{
    auto device = connect_fake(8);
    // The header is on disk from the connect on, not only once the file closes.
    const std::string header = scratch.read("Vysledky.txt");
    ASSERT_GE(header.size(), 6u);
    EXPECT_EQ(header.substr(header.size() - 6), "\" LC\r\n");
    command(form->Start);
    auto f = window_support::sample_frame(10);
    device->send(f.data(), f.size());
    ASSERT_TRUE(wait_blocks(1));

    // Connect again: the board is told to stop, the earlier connection ends,
    // its stream is closed and the file kept under a name of its own before
    // Vysledky.txt is emptied for the new one, and nothing of it comes back later.
    EXPECT_EQ(device->receive(8, 0), std::vector<unsigned char>{'D'});
    form->Button1->Click();
    ASSERT_TRUE(wait_log(SPOJENO, 2));
    EXPECT_EQ(device->receive(8, 0), std::vector<unsigned char>{'E'});
    EXPECT_EQ(memo_count(ODPOJENO), 1);
    const auto kept = kept_files(scratch);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].second, header + window_support::sample_lines(1));
    EXPECT_EQ(memo_count("Předchozí záznam uložen jako " + kept[0].first), 1);
    auto g = window_support::sample_frame(210);
    device->send(g.data(), g.size());
    ASSERT_TRUE(wait_blocks(2));
    form->Button3->Click();
    EXPECT_TRUE(vcl_headless::message_boxes().empty());
    EXPECT_EQ(results_body(), window_support::sample_lines(21));

    // A connect whose file holds only its header keeps nothing.
    form->Button1->Click();
    ASSERT_TRUE(wait_log(SPOJENO, 3));
    form->Button1->Click();
    ASSERT_TRUE(wait_log(SPOJENO, 4));
    EXPECT_EQ(kept_files(scratch).size(), 2u);
    EXPECT_EQ(memo_count(SPOJENO), 4);
}

// A full disk: said in the log at once, once; "Odpojit" then warns as
// always, and the recording goes on being written meanwhile.
TEST_F(WindowTest, AFailedWriteIsSaidAtOnce)
{
    std::filesystem::create_symlink("/dev/full", scratch.path() / "Vysledky.txt");
    const std::string said = "Zápis do souboru Vysledky.txt selhal: disk je plný, záznam se neukládá";
    auto device = connect_fake(7);
    EXPECT_TRUE(wait_log(said));
    command(form->Start);
    for (int counter : {10, 30, 50}) send_frame(*device, counter);
    ASSERT_TRUE(wait_blocks(3));
    form->Button3->Click();
    expect_file_warning("Soubor Vysledky.txt nelze zavřít");
    EXPECT_EQ(memo_count(said), 1);
}

TEST_F(WindowTest, OdpojitWhileTheEventThreadIsHeldLeavesTheFileToIt)
{
    auto device = connect_fake(3);
    command(form->Start);
    send_frame(*device, 10);
    ASSERT_TRUE(wait_blocks(1));

    HeldBlock hold;
    send_frame(*device, 30);
    ASSERT_TRUE(hold.wait_held());
    // close_port gives up after its 2 s; the thread still runs, so the file
    // is not closed under it but left for it to close.
    form->Button3->Click();
    EXPECT_TRUE(vcl_headless::message_boxes().empty());
    EXPECT_FALSE(Application->Terminated());
    EXPECT_EQ(results_file.load(), nullptr);
    EXPECT_EQ(enabled_buttons(), (std::set<std::string>{"Spojit", "Odpojit"}));
    const std::string first_file = scratch.read("Vysledky.txt");

    // "Spojit" meanwhile is refused at once, with the thread still held: the
    // file is not emptied under the old stream, the port not taken from it.
    form->Button1->Click();
    EXPECT_TRUE(hold.held());
    EXPECT_EQ(memo_count("Předchozí spojení ještě končí, zkuste Spojit znovu"), 1);
    EXPECT_EQ(results_file.load(), nullptr);
    EXPECT_EQ(scratch.read("Vysledky.txt"), first_file);
    EXPECT_EQ(device->open_count(), 1);
    EXPECT_EQ(enabled_buttons(), (std::set<std::string>{"Spojit", "Odpojit"}));

    hold.let_go();
    // The late block finds no file and is dropped; the thread's last
    // notification closes the file with everything received before.
    ASSERT_TRUE(wait_log(ODPOJENO));
    // (The stream is buffered: the file is empty until the thread closes it.)
    EXPECT_TRUE(vcl_headless::drain_until([&] { return results_body() == window_support::sample_lines(1); }))
        << scratch.read("Vysledky.txt");
    EXPECT_EQ(blocks_received.load(), 2);

    // Once the thread has ended, "Spojit" connects: the new file holds its own
    // header and lines and nothing of the first connection.
    ASSERT_TRUE(vcl_headless::drain_until([&] { return !serial_port.earlier_thread_running(); }));
    form->Button1->Click();
    ASSERT_TRUE(wait_log(SPOJENO, 2));
    command(form->Start);
    send_frame(*device, 50);
    ASSERT_TRUE(wait_blocks(3));
    form->Button3->Click();
    EXPECT_TRUE(vcl_headless::message_boxes().empty());
    EXPECT_EQ(results_body(), window_support::sample_lines(5));
}

// "Spojit" while connected closes the earlier file first: when that close
// fails, the warning, and the program ends without starting another connection.
TEST_F(WindowTest, SpojitAgainShowsWhenTheEarlierFileCannotBeClosed)
{
    std::filesystem::create_symlink("/dev/full", scratch.path() / "Vysledky.txt");
    auto device = connect_fake(4);
    form->Button1->Click();
    expect_file_warning("Soubor Vysledky.txt nelze zavřít");
    EXPECT_EQ(device->open_count(), 1);
    EXPECT_EQ(results_file.load(), nullptr);
}

// A results file that the event thread closed late, and whose close failed:
// the same warning as a failed close at "Odpojit", and the program ends.
TEST_F(WindowTest, LateCloseErrorIsShown)
{
    std::filesystem::create_symlink("/dev/full", scratch.path() / "Vysledky.txt");
    auto device = connect_fake(4);
    command(form->Start);
    HeldBlock hold;
    send_frame(*device, 10);
    ASSERT_TRUE(hold.wait_held());
    form->Button3->Click();
    EXPECT_TRUE(vcl_headless::message_boxes().empty());
    EXPECT_FALSE(Application->Terminated());
    hold.let_go();
    ASSERT_TRUE(wait_log(ODPOJENO));
    ASSERT_TRUE(vcl_headless::drain_until([] { return !vcl_headless::message_boxes().empty(); }));
    expect_file_warning("Soubor Vysledky.txt nelze zavřít");
}

// "Odpojeno !" tells the user the device has gone: by the time the log takes it,
// every line received is on disk. The echo runs unbuffered on the appending
// thread, so it sees the file as it is at the moment of that append.
TEST_F(WindowTest, OdpojenoComesWithEveryLineReceivedOnDisk)
{
    auto pty = std::make_unique<Pty>();
    scratch.link("COM6", pty->slave_name());
    choose(6);
    form->Button1->Click();
    ASSERT_TRUE(wait_log(SPOJENO));
    command(form->Start);
    std::vector<std::uint8_t> frames;
    for (int counter : {10, 30, 50}) {
        auto f = window_support::sample_frame(counter);
        frames.insert(frames.end(), f.begin(), f.end());
    }
    pty->write(frames);
    ASSERT_TRUE(wait_blocks(3));

    struct Watch {
        std::function<std::string()> body;
        std::mutex m;
        std::string echoed, on_disk;
    } watch{[this] { return results_body(); }, {}, {}, {}};
    cookie_io_functions_t io{};
    io.write = [](void* cookie, const char* data, std::size_t size) -> ssize_t {
        auto* w = static_cast<Watch*>(cookie);
        std::lock_guard lock(w->m);
        w->echoed.append(data, size);
        if (w->on_disk.empty() && w->echoed.find(ODPOJENO) != std::string::npos) w->on_disk = w->body();
        return static_cast<ssize_t>(size);
    };
    std::FILE* echo = fopencookie(&watch, "w", io);
    ASSERT_NE(echo, nullptr);
    setvbuf(echo, nullptr, _IONBF, 0);
    log_sink.set_echo(echo);
    pty.reset();  // the device goes
    const bool gone = wait_log(ODPOJENO);
    log_sink.set_echo(nullptr);
    std::fclose(echo);
    ASSERT_TRUE(gone);
    std::lock_guard lock(watch.m);
    EXPECT_EQ(watch.on_disk,
        window_support::sample_lines(1) + window_support::sample_lines(3) + window_support::sample_lines(5));
}

TEST_F(WindowTest, ClosingTheWindowWhileConnectedKeepsEveryFrame)
{
    auto device = connect_fake(2);
    command(form->Start);
    for (int counter : {10, 30}) {
        auto f = window_support::sample_frame(counter);
        device->send(f.data(), f.size());
    }
    ASSERT_TRUE(wait_blocks(2));
    EXPECT_EQ(device->receive(8, 0), std::vector<unsigned char>{'D'});
    wmain_program_end();
    EXPECT_FALSE(device->is_open());
    EXPECT_FALSE(serial_port.is_running());
    EXPECT_EQ(results_file.load(), nullptr);
    // The board is told to stop before the port closes, as "Odpojit" does.
    EXPECT_EQ(device->receive(8, 0), std::vector<unsigned char>{'E'});
    // The disconnect reached the still existing window.
    EXPECT_TRUE(wait_log(ODPOJENO));
    EXPECT_EQ(memo().back(), ODPOJENO);
    std::string body = window_support::sample_lines(1) + window_support::sample_lines(3);
    std::string file = scratch.read("Vysledky.txt");
    ASSERT_GT(file.size(), body.size());
    EXPECT_EQ(file.substr(file.size() - body.size()), body);
}

TEST_F(WindowTest, LogLinesReachTheMemoInOrderWithoutHoldingTheEventThread)
{
    auto device = connect_fake(6);
    command(form->Button2);
    const std::string reply = "AaBbCcDdEeFfGgHhIiJjKkLlMmNnOoPpQqRrSsTtUuVvWwXxYyZz";
    const int replies = 50;
    for (int i = 0; i < replies; ++i) {
        std::string r = reply;
        r[0] = static_cast<char>('0' + i % 10);
        device->send(r.data(), r.size());
    }
    // The window drains nothing meanwhile: the event thread goes on regardless.
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         blocks_received.load() < replies && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::yield();
    ASSERT_EQ(blocks_received.load(), replies);
    vcl_headless::drain_until([&] { return memo().size() >= static_cast<std::size_t>(replies + 2); });
    auto lines = memo();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(replies + 2));
    EXPECT_EQ(lines[0], SPOJENO);
    EXPECT_EQ(lines[1], SENT);
    for (int i = 0; i < replies; ++i)
        EXPECT_EQ(lines[static_cast<std::size_t>(i) + 2], static_cast<char>('0' + i % 10) + reply.substr(1)) << i;
}

}  // namespace
