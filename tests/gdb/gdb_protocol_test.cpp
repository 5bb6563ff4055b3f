// The GDB stub's protocol: framing, and the server against a small target of its own
// over a real socket on 127.0.0.1, driven from this one thread.
#include "rsp.h"
#include "stub.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

using namespace sim::gdb;

namespace {

// ------------------------------------------------------------------ framing

TEST(GdbFraming, ChecksumsEscapesAndHex)
{
    EXPECT_EQ(frame("OK"), "$OK#9a");
    EXPECT_EQ(frame(""), "$#00");
    std::string all;
    for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
    const std::string escaped = escape_binary(all);
    for (char c : {'#', '$', '*'}) EXPECT_EQ(escaped.find(c), std::string::npos) << c;
    EXPECT_EQ(unescape_binary(escaped), all);
    EXPECT_EQ(escape_binary("a}b"), "a}]b");
    EXPECT_EQ(unescape_binary("ab}"), std::nullopt) << "an escape cut off";

    EXPECT_EQ(hex_le32(0x12345678), "78563412");
    EXPECT_EQ(parse_le32("78563412"), 0x12345678u);
    EXPECT_EQ(parse_le32("7856341"), std::nullopt);
    EXPECT_EQ(parse_hex("FfFa0000"), 0xFFFA0000u);
    EXPECT_EQ(parse_hex("100000000"), std::nullopt) << "beyond 32 bits";
    EXPECT_EQ(parse_hex(""), std::nullopt);
    EXPECT_EQ(parse_hex("12g"), std::nullopt);
    EXPECT_EQ(from_hex("0aFF"), (std::vector<std::uint8_t>{0x0A, 0xFF}));
    EXPECT_EQ(from_hex("0a1"), std::nullopt);
}

TEST(GdbFraming, ReaderSplitsTheStream)
{
    using K = Incoming::Kind;
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::pair<K, std::string>> expect;
    };
    const std::string big(MAX_PACKET + 1, 'x');
    const Case cases[] = {
        {"ack and packet", {"+$g#67"}, {{K::Ack, ""}, {K::Packet, "g"}}},
        {"split anywhere", {"$m0", ",4#", "f", "d"}, {{K::Packet, "m0,4"}}},
        {"checksum in capitals", {"$OK#9A"}, {{K::Packet, "OK"}}},
        {"bad checksum", {"$g#00"}, {{K::BadChecksum, "g"}}},
        {"checksum not hex", {"$g#zz"}, {{K::BadChecksum, "g"}}},
        {"interrupt and nak", {"\x03-"}, {{K::Interrupt, ""}, {K::Nak, ""}}},
        {"a new start inside a packet", {"$abc$g#67"}, {{K::Packet, "g"}}},
        {"junk before a packet", {"hello$g#67"}, {{K::Junk, "hello"}, {K::Packet, "g"}}},
        {"too long", {"$" + big + "#00", "$g#67"}, {{K::TooLong, ""}, {K::Packet, "g"}}},
        {"escapes kept",
            {"$X0,1:}]#" +
                [] {
                    char b[3];
                    std::snprintf(b, sizeof b, "%02x", checksum("X0,1:}]"));
                    return std::string(b);
                }()},
            {{K::Packet, "X0,1:}]"}}},
    };
    for (const Case& c : cases) {
        PacketReader r;
        std::vector<Incoming> got;
        for (const auto& chunk : c.chunks) r.feed(chunk, got);
        ASSERT_EQ(got.size(), c.expect.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].kind, c.expect[i].first) << c.name << " #" << i;
            EXPECT_EQ(got[i].payload, c.expect[i].second) << c.name << " #" << i;
        }
    }
}

// ------------------------------------------------------------------ a target of our own

class FakeTarget final : public Target {
public:
    std::uint32_t core[16] = {};
    std::uint32_t psr = 0xD3;
    std::map<std::pair<std::uint32_t, int>, std::uint32_t> banks;
    std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(FLASH_LENGTH, 0x5A);
    std::vector<std::uint8_t> sram = std::vector<std::uint8_t>(SRAM_LENGTH, 0);
    std::set<std::uint32_t> breakpoints;
    struct W {
        std::uint32_t a, l;
        WatchType t;
        bool operator<(const W& o) const { return std::tie(a, l, t) < std::tie(o.a, o.l, o.t); }
    };
    std::set<W> watches;
    WatchAccess hit{};
    int resets = 0;

    std::uint32_t core_register(unsigned i) override { return core[i]; }
    void set_core_register(unsigned i, std::uint32_t v) override { core[i] = v; }
    std::uint32_t cpsr() override { return psr; }
    void set_cpsr(std::uint32_t v) override { psr = v; }
    std::uint32_t banked(CpuMode m, int w) override { return banks[{static_cast<std::uint32_t>(m), w}]; }
    void set_banked(CpuMode m, int w, std::uint32_t v) override { banks[{static_cast<std::uint32_t>(m), w}] = v; }
    std::uint8_t* at(std::uint32_t a, std::size_t n)
    {
        if (a >= FLASH_START && a - FLASH_START + n <= FLASH_LENGTH) return &flash[a - FLASH_START];
        if (a >= SRAM_START && a - SRAM_START + n <= SRAM_LENGTH) return &sram[a - SRAM_START];
        return nullptr;
    }
    bool read_memory(std::uint32_t a, std::uint8_t* out, std::size_t n) override
    {
        auto* p = at(a, n);
        if (p) std::memcpy(out, p, n);
        return p != nullptr;
    }
    bool write_memory(std::uint32_t a, const std::uint8_t* in, std::size_t n) override
    {
        auto* p = at(a, n);
        if (p) std::memcpy(p, in, n);
        return p != nullptr;
    }
    bool add_breakpoint(std::uint32_t a) override { return breakpoints.insert(a).second; }
    void remove_breakpoint(std::uint32_t a) override { breakpoints.erase(a); }
    bool add_watchpoint(std::uint32_t a, std::uint32_t l, WatchType t) override
    {
        return watches.insert({a, l, t}).second;
    }
    void remove_watchpoint(std::uint32_t a, std::uint32_t l, WatchType t) override { watches.erase({a, l, t}); }
    void clear_breakpoints_and_watchpoints() override
    {
        breakpoints.clear();
        watches.clear();
    }
    WatchAccess last_watch_access() override { return hit; }
    void power_on_reset() override
    {
        ++resets;
        core[15] = 0;
        psr = 0xD3;
    }
    std::string status() override { return "fake"; }
};

// A debugger's end of the connection; every wait pumps the stub (same thread).
class Client {
public:
    Client(Stub& stub) : stub_(stub)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(stub.port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Client() { close(); }
    void close()
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool connected() const { return connected_; }
    void send(const std::string& bytes)
    {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // Pumps the stub until `done` holds for what has arrived, or 10 s pass.
    template <class Pred> bool pump_until(Pred done)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            stub_.serve(5);
            char buf[8192];
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 0) > 0) {
                const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
                if (n <= 0) {
                    closed_by_peer = true;
                    return done();
                }
                in.append(buf, static_cast<std::size_t>(n));
            }
        }
        return true;
    }
    // The next packet's payload ("<none>" after 10 s); acks before it go to `acks`.
    std::string next()
    {
        std::string payload = "<none>";
        pump_until([&] {
            while (!in.empty() && (in[0] == '+' || in[0] == '-')) {
                acks += in[0];
                in.erase(0, 1);
            }
            const auto hash = in.find('#');
            if (in.empty() || in[0] != '$' || hash == std::string::npos || in.size() < hash + 3) return false;
            payload = in.substr(1, hash - 1);
            in.erase(0, hash + 3);
            return true;
        });
        return payload;
    }
    std::string ask(const std::string& payload)
    {
        send(frame(payload));
        return next();
    }
    std::string in, acks;
    bool closed_by_peer = false;

private:
    Stub& stub_;
    int fd_ = -1;
    bool connected_ = false;
};

struct StubBench : ::testing::Test {
    FakeTarget target;
    std::vector<std::string> said;
    Stub stub{target, [this](const std::string& s) { said.push_back(s); }};
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(stub.listen(0, true, error)) << error;
        ASSERT_NE(stub.port(), 0);
    }
    bool said_text(const std::string& part) const
    {
        for (const auto& s : said)
            if (s.find(part) != std::string::npos) return true;
        return false;
    }
    // Reads an object through qXfer in chunks of `chunk` bytes, as GDB does.
    std::string read_object(Client& c, const std::string& prefix, unsigned chunk)
    {
        std::string doc;
        for (int guard = 0; guard < 10000; ++guard) {
            char range[32];
            std::snprintf(range, sizeof range, "%zx,%x", doc.size(), chunk);
            const std::string r = c.ask(prefix + range);
            if (r.empty() || (r[0] != 'm' && r[0] != 'l')) return "<error " + r + ">";
            doc += *unescape_binary(r.substr(1));
            if (r[0] == 'l') return doc;
        }
        return "<endless>";
    }
};

TEST_F(StubBench, DescribesTheBoard)
{
    Client c(stub);
    ASSERT_TRUE(c.connected());
    const std::string sup = c.ask("qSupported:multiprocess+;swbreak+;hwbreak+;xmlRegisters=i386");
    for (const char* f : {"PacketSize=4000", "qXfer:features:read+", "qXfer:memory-map:read+", "QStartNoAckMode+"})
        EXPECT_NE(sup.find(f), std::string::npos) << f << " in " << sup;
    EXPECT_EQ(c.acks, "+") << "the packet was acknowledged";

    const std::string xml = read_object(c, "qXfer:features:read:target.xml:", 0x40);
    EXPECT_EQ(xml, target_xml());
    EXPECT_NE(xml.find("<feature name=\"org.gnu.gdb.arm.core\">"), std::string::npos);
    EXPECT_NE(xml.find("<reg name=\"cpsr\" bitsize=\"32\" regnum=\"25\""), std::string::npos);
    EXPECT_NE(xml.find("name=\"spsr_irq\""), std::string::npos);
    EXPECT_EQ(read_object(c, "qXfer:memory-map:read::", 0x1000), memory_map_xml());
    EXPECT_NE(memory_map_xml().find("<memory type=\"flash\" start=\"0x100000\" length=\"0x40000\">\n"
                                    "    <property name=\"blocksize\">0x100</property>"),
        std::string::npos);
    EXPECT_EQ(c.ask("qXfer:features:read:other.xml:0,10"), "E00");
    EXPECT_EQ(c.ask("qXfer:features:read:target.xml:99999,10"), "E01");
    EXPECT_EQ(c.ask("qAttached"), "1") << "quitting GDB detaches, the board runs on";
    EXPECT_EQ(c.ask("vMustReplyEmpty"), "");
    EXPECT_EQ(c.ask("?").substr(0, 3), "T05") << "halted before the first instruction";
}

TEST_F(StubBench, RegistersInTheDescriptionsOrder)
{
    Client c(stub);
    for (unsigned i = 0; i < 16; ++i) target.core[i] = 0x1000 + i;
    target.psr = 0x600000D2;  // IRQ mode
    target.banks[{0x12, -1}] = 0x1F;
    target.banks[{0x12, 13}] = 0x00200F00;
    const std::string g = c.ask("g");
    ASSERT_EQ(g.size(), 8 * registers().size());
    EXPECT_EQ(g.substr(0, 8), "00100000");
    EXPECT_EQ(g.substr(15 * 8, 8), hex_le32(0x100F)) << "pc";
    EXPECT_EQ(g.substr(16 * 8, 8), hex_le32(0x600000D2)) << "cpsr follows pc in the packet";
    EXPECT_EQ(g.substr(17 * 8, 8), hex_le32(0x1F)) << "spsr: the current mode's";
    EXPECT_EQ(c.ask("p19"), hex_le32(0x600000D2)) << "cpsr is register 25";
    EXPECT_EQ(c.ask("p10"), "E00") << "16..24 are not there";

    const RegisterInfo* sp_irq = nullptr;
    for (const auto& r : registers())
        if (std::string(r.name) == "sp_irq") sp_irq = &r;
    ASSERT_NE(sp_irq, nullptr);
    char p[32];
    std::snprintf(p, sizeof p, "p%x", sp_irq->regnum);
    EXPECT_EQ(c.ask(p), hex_le32(0x00200F00));
    std::snprintf(p, sizeof p, "P%x=%s", sp_irq->regnum, hex_le32(0x00200E00).c_str());
    EXPECT_EQ(c.ask(p), "OK");
    EXPECT_EQ((target.banks[{0x12, 13}]), 0x00200E00u);
    EXPECT_EQ(c.ask("P1a=" + hex_le32(7)), "OK") << "spsr of the current mode";
    EXPECT_EQ((target.banks[{0x12, -1}]), 7u);

    // G writes CPSR first, so that the banked values land in the mode it names.
    std::string all = c.ask("g");
    all.replace(16 * 8, 8, hex_le32(0x1F));
    all.replace(0, 8, hex_le32(0xCAFE));
    EXPECT_EQ(c.ask("G" + all), "OK");
    EXPECT_EQ(target.psr, 0x1Fu);
    EXPECT_EQ(target.core[0], 0xCAFEu);
    EXPECT_EQ(c.ask("G1234"), "E01");
    EXPECT_EQ(c.ask("Pzz=00000000"), "E01");
}

TEST_F(StubBench, MemoryAndTheFlashLoader)
{
    Client c(stub);
    target.sram[SRAM_LENGTH - 2] = 0xAB;
    target.sram[SRAM_LENGTH - 1] = 0xCD;
    EXPECT_EQ(c.ask("m20fffe,4"), "abcd") << "a short reply up to where the memory ends";
    EXPECT_EQ(c.ask("m300000,4"), "E01");
    EXPECT_EQ(c.ask("m300000"), "E01");
    EXPECT_TRUE(said_text("malformed GDB packet 'm300000'"));
    EXPECT_EQ(c.ask("m200000,100000").size(), MAX_PACKET) << "a reply within the packet size";

    // Binary writes with the characters that need escapes.
    EXPECT_EQ(c.ask("X200010,0:"), "OK");
    EXPECT_EQ(c.ask("X200010,4:" + escape_binary(std::string("#$}*", 4))), "OK");
    EXPECT_EQ(std::string(target.sram.begin() + 0x10, target.sram.begin() + 0x14), "#$}*");
    EXPECT_EQ(c.ask("X200010,5:ab"), "E01") << "length and data disagree";
    EXPECT_EQ(c.ask("M200020,2:beef"), "OK");
    EXPECT_EQ(target.sram[0x20], 0xBE);
    EXPECT_EQ(c.ask("M200020,2:bee"), "E01");

    // GDB's load: erase whole blocks, write, done.
    EXPECT_EQ(c.ask("vFlashErase:100100,200"), "OK");
    EXPECT_EQ(target.flash[0x100], 0xFF);
    EXPECT_EQ(target.flash[0x2FF], 0xFF);
    EXPECT_EQ(target.flash[0x300], 0x5A) << "only the blocks asked for";
    EXPECT_EQ(c.ask("vFlashWrite:100104:" + escape_binary(std::string("\x01#\x03", 3))), "OK");
    EXPECT_EQ(target.flash[0x105], '#');
    EXPECT_EQ(c.ask("vFlashDone"), "OK");
    EXPECT_EQ(c.ask("vFlashErase:100101,100"), "E01") << "not a block boundary";
    EXPECT_EQ(c.ask("vFlashErase:140000,100"), "E01") << "beyond the flash";
    EXPECT_EQ(c.ask("vFlashWrite:200000:ab"), "E.memtype");
}

TEST_F(StubBench, BreakpointsAndWatchpoints)
{
    Client c(stub);
    // GDB turns a breakpoint in flash into a Z1; both may meet at one address.
    EXPECT_EQ(c.ask("Z0,100200,4"), "OK");
    EXPECT_EQ(c.ask("Z1,100200,4"), "OK");
    EXPECT_EQ(c.ask("z0,100200,4"), "OK");
    EXPECT_EQ(target.breakpoints.count(0x100200), 1u) << "the Z1 still holds it";
    EXPECT_EQ(c.ask("z1,100200,4"), "OK");
    EXPECT_TRUE(target.breakpoints.empty());
    EXPECT_EQ(c.ask("Z0,100201,2"), "OK");
    EXPECT_EQ(target.breakpoints.count(0x100200), 1u) << "a Thumb address";
    EXPECT_EQ(c.ask("Z0,100200,4;X3,220027"), "OK") << "with a condition GDB evaluates";
    EXPECT_EQ(c.ask("Z0,zz,4"), "E01");
    EXPECT_EQ(c.ask("Z9,0,4"), "") << "a type we do not know";
    EXPECT_EQ(c.ask("Z2,200000,0"), "E01");

    struct Case {
        const char* set;
        WatchAccess access;
        const char* reply;
    };
    const Case cases[] = {
        {"Z2,200100,4", {0x200100, true}, "watch:200100;"}, {"Z3,200100,4", {0x200102, false}, "rwatch:200102;"},
        {"Z4,200100,4", {0x200100, false}, "awatch:200100;"},
        {"Z2,200101,1", {0x200100, true}, "watch:200101;"},  // a word store over the watched byte
    };
    for (const Case& w : cases) {
        ASSERT_EQ(c.ask(w.set), "OK") << w.set;
        c.send(frame("c"));
        ASSERT_TRUE(c.pump_until([&] { return stub.run() == Stub::Run::Continue; }));
        EXPECT_EQ(c.in, "+") << "no reply until the board stops";
        c.in.clear();
        target.hit = w.access;
        stub.stopped(Halt::Watchpoint);
        const std::string r = c.next();
        EXPECT_EQ(r.substr(0, 3), "T05") << w.set;
        EXPECT_NE(r.find(w.reply), std::string::npos) << w.set << ": " << r;
        std::string remove = w.set;
        remove[0] = 'z';
        EXPECT_EQ(c.ask(remove), "OK");
    }
    EXPECT_TRUE(target.watches.empty());
}

TEST_F(StubBench, RunControl)
{
    Client c(stub);
    c.ask("qSupported:swbreak+");
    EXPECT_EQ(stub.run(), Stub::Run::Halted);
    target.core[15] = 0x100200;
    c.ask("Z0,100200,4");
    c.send(frame("c"));
    ASSERT_TRUE(c.pump_until([&] { return stub.run() == Stub::Run::Continue; }));
    stub.stopped(Halt::Breakpoint);  // the chip's run reached it
    const std::string hit = c.next();
    EXPECT_EQ(hit.substr(0, 3), "T05");
    EXPECT_NE(hit.find("swbreak:;"), std::string::npos) << hit;
    EXPECT_NE(hit.find("0f:" + hex_le32(0x100200) + ";"), std::string::npos) << hit;

    EXPECT_EQ(c.ask("vCont?"), "vCont;c;C;s;S");
    c.send(frame("vCont;s:1"));
    ASSERT_TRUE(c.pump_until([&] { return stub.run() == Stub::Run::Step; }));
    stub.stopped(Halt::Stepped);
    EXPECT_EQ(c.next().substr(0, 3), "T05");

    c.send(frame("c100300"));
    ASSERT_TRUE(c.pump_until([&] { return stub.run() == Stub::Run::Continue; }));
    EXPECT_EQ(target.core[15], 0x100300u) << "c with an address resumes there";
    c.send("\x03");
    EXPECT_EQ(c.next().substr(0, 3), "T02") << "Ctrl-C";
    EXPECT_EQ(stub.run(), Stub::Run::Halted);
    c.send("\x03");
    EXPECT_EQ(c.ask("?").substr(0, 3), "T02") << "a Ctrl-C while halted changes nothing";

    EXPECT_NE(c.ask("qRcmd," + to_hex("reset")), "");
    EXPECT_EQ(target.resets, 1);
    const auto help = from_hex(c.ask("qRcmd," + to_hex("frobnicate")));
    ASSERT_TRUE(help);
    EXPECT_NE(std::string(help->begin(), help->end()).find("unknown monitor command 'frobnicate'"), std::string::npos);

    c.send(frame("k"));
    ASSERT_TRUE(c.pump_until([&] { return stub.kill_requested(); }));
}

TEST_F(StubBench, AcknowledgementsAndNoAckMode)
{
    Client c(stub);
    c.send("$g#00");  // a bad checksum: asked for again
    ASSERT_TRUE(c.pump_until([&] { return c.in.find('-') != std::string::npos; }));
    EXPECT_TRUE(said_text("bad checksum"));
    c.in.clear();
    EXPECT_EQ(c.ask("?").substr(0, 3), "T05");
    c.send("-");  // our reply got lost: sent again
    EXPECT_EQ(c.next().substr(0, 3), "T05");

    EXPECT_EQ(c.ask("QStartNoAckMode"), "OK");
    c.acks.clear();
    c.send("+");
    EXPECT_EQ(c.ask("qAttached"), "1");
    EXPECT_EQ(c.acks, "") << "no acknowledgements any more";
    c.send("$g#00");
    EXPECT_EQ(c.ask("qAttached"), "1");
    EXPECT_EQ(c.acks, "");
}

TEST_F(StubBench, ConnectionsComeAndGo)
{
    {
        Client first(stub);
        ASSERT_TRUE(first.connected());
        EXPECT_EQ(first.ask("?").substr(0, 3), "T05");
        first.ask("Z0,100200,4");
        first.ask("Z2,200000,4");

        Client second(stub);
        ASSERT_TRUE(second.pump_until([&] { return second.closed_by_peer; }));
        EXPECT_TRUE(said_text("a second debugger"));
        EXPECT_EQ(first.ask("qAttached"), "1") << "the first one is still served";

        first.close();
        ASSERT_TRUE(second.pump_until([&] { return !stub.connected(); }));
    }
    EXPECT_TRUE(said_text("was lost"));
    EXPECT_EQ(stub.run(), Stub::Run::Continue) << "the board runs on";
    EXPECT_TRUE(target.breakpoints.empty());
    EXPECT_TRUE(target.watches.empty());

    // A debugger attaching to the running board halts it, then detaches.
    Client again(stub);
    ASSERT_TRUE(again.pump_until([&] { return stub.connected(); }));
    EXPECT_EQ(stub.run(), Stub::Run::Halted);
    EXPECT_EQ(again.ask("?").substr(0, 3), "T05");
    again.ask("Z0,100200,4");
    EXPECT_EQ(again.ask("D"), "OK");
    ASSERT_TRUE(again.pump_until([&] { return again.closed_by_peer; }));
    EXPECT_TRUE(said_text("detached"));
    EXPECT_EQ(stub.run(), Stub::Run::Continue);
    EXPECT_TRUE(target.breakpoints.empty());

    // The end of the run while GDB waits for the board to stop.
    Client last(stub);
    last.send(frame("c"));
    ASSERT_TRUE(last.pump_until([&] { return stub.run() == Stub::Run::Continue && last.in == "+"; }));
    stub.run_ended();
    EXPECT_EQ(last.next(), "W00");
}

TEST_F(StubBench, MalformedPacketsLeaveTheConnection)
{
    Client c(stub);
    ASSERT_EQ(c.ask("qAttached"), "1");
    said.clear();
    const char* bad[] = {"m", "mzz,4", "M200000", "X200000:00", "p", "Pzz", "vCont;x", "qRcmd,zz", "vFlashWrite:zz"};
    for (const char* p : bad) {
        EXPECT_EQ(c.ask(p), "E01") << p;
    }
    EXPECT_EQ(said.size(), std::size(bad)) << "one message each: " << ::testing::PrintToString(said);
    c.send("garbage");
    EXPECT_EQ(c.ask("qAttached"), "1");
    EXPECT_TRUE(said_text("outside any packet"));
    c.send("$" + std::string(MAX_PACKET + 10, 'x') + "#00");
    EXPECT_EQ(c.next(), "E01");
    EXPECT_TRUE(said_text("longer than"));
    EXPECT_TRUE(stub.connected());
}

TEST(GdbStubListen, OnlyOnTheLoopbackAndAClearErrorWhenTaken)
{
    FakeTarget t;
    Stub a(t, [](const std::string&) {});
    std::string error;
    ASSERT_TRUE(a.listen(0, true, error)) << error;
    // 127.0.0.2 is this machine too: a server on every address would answer there.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(a.port());
    addr.sin_addr.s_addr = htonl(0x7F000002);
    EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(errno, ECONNREFUSED);
    ::close(fd);

    Stub b(t, [](const std::string&) {});
    EXPECT_FALSE(b.listen(a.port(), true, error));
    EXPECT_NE(error.find("cannot listen for GDB on 127.0.0.1:" + std::to_string(a.port())), std::string::npos) << error;
}

}  // namespace
