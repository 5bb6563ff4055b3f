// A fresh temporary directory, made the working directory for the test's life,
// with ports/ beneath it named by TRASKEN_PORTS before anything opens a port.
// At the end the old working directory comes back and the directory is removed,
// unless the running test has failed: then it is kept and its path printed, so
// that the failure's files can be read.
#pragma once

#include <filesystem>
#include <string>

namespace support {

class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path ports() const { return path_ / "ports"; }
    std::filesystem::path port(int n) const { return ports() / ("COM" + std::to_string(n)); }
    bool port_present(int n) const;

    // Makes the name COMn (as `com`) lead to target: a symlink in the ports directory.
    void link(const std::string& com, const std::string& target) const;
    void unlink(const std::string& com) const;

    // The whole of a file in the directory ("" when there is none).
    std::string read(const std::string& name) const;
    std::string results() const { return read("Vysledky.txt"); }

private:
    std::filesystem::path path_;
    std::filesystem::path old_;
};

// A new, empty directory of its own under the system's temporary directory,
// named "<prefix>-XXXXXX" (mkdtemp: no other test or run can have it).
std::filesystem::path unique_temp_dir(const std::string& prefix);

// The whole of a file ("" when it cannot be read).
std::string read_file(const std::filesystem::path& path);

}  // namespace support
