#include "scratch_dir.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace support {

ScratchDir::ScratchDir()
{
    path_ = unique_temp_dir("dravelin-test");
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(path_);
    std::filesystem::create_directory(ports());
    setenv("TRASKEN_PORTS", ports().c_str(), 1);
}

ScratchDir::~ScratchDir()
{
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
    if (::testing::Test::HasFailure())
        std::fprintf(stderr, "the failed test's files are kept in %s\n", path_.c_str());
    else
        std::filesystem::remove_all(path_, ec);
}

bool ScratchDir::port_present(int n) const
{
    std::error_code ec;
    return std::filesystem::exists(port(n), ec);
}

void ScratchDir::link(const std::string& com, const std::string& target) const
{
    std::filesystem::remove(ports() / com);
    std::filesystem::create_symlink(target, ports() / com);
}

void ScratchDir::unlink(const std::string& com) const
{
    std::filesystem::remove(ports() / com);
}

std::string ScratchDir::read(const std::string& name) const
{
    return read_file(path_ / name);
}

std::filesystem::path unique_temp_dir(const std::string& prefix)
{
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
    return pattern;
}

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace support
