#pragma once
// Fixture for tests that run firmware commands through the shell: they run
// only as the first process of a private PID namespace with the stand-ins of
// sim/tools first on PATH, each test with its own state file and call log.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(const std::string &path, const std::string &text)
{
    std::ofstream(path) << text;
}

// What the shell that runs the product's commands would start for this name.
inline std::string resolved_path(const std::string &tool)
{
    std::string found;
    FILE *pipe = popen(("command -v " + tool).c_str(), "r");
    if (!pipe)
        return found;
    char line[512];
    if (fgets(line, sizeof(line), pipe))
        found = line;
    pclose(pipe);
    if (!found.empty() && found.back() == '\n')
        found.pop_back();
    return found;
}

inline bool stand_ins_first_on_path()
{
    const char *tools = getenv("ZR_SIM_TOOLS");
    if (!tools)
        return false;
    for (const char *tool : {"iwconfig", "tx99tool", "uci", "zrupdate", "reboot"}) {
        if (resolved_path(tool) != std::string(tools) + "/" + tool)
            return false;
    }
    return true;
}

class SimToolsTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (getpid() != 1 || !stand_ins_first_on_path())
            GTEST_SKIP() << "needs a private PID namespace with sim/tools first on PATH";
        char dir[] = "/tmp/zr-sim-tools-test.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        path_ = getenv("PATH");
        setenv("ZR_SIM_STATE", state_path().c_str(), 1);
        setenv("ZR_SIM_LOG", log_path().c_str(), 1);
    }

    void TearDown() override
    {
        if (dir_.empty())
            return;
        setenv("PATH", path_.c_str(), 1);
        unsetenv("ZR_SIM_STATE");
        unsetenv("ZR_SIM_LOG");
        std::filesystem::remove_all(dir_);
    }

    std::string state_path() const { return dir_ + "/state"; }
    std::string log_path() const { return dir_ + "/log"; }
    std::string log() const { return read_file(log_path()); }

    // A throw-away script put before everything else on PATH; false unless the shell now
    // finds it first.
    bool fake_tool(const std::string &name, const std::string &body)
    {
        std::string bin = dir_ + "/bin";
        mkdir(bin.c_str(), 0755);
        std::string tool = bin + "/" + name;
        write_file(tool, "#!/bin/sh\n" + body + "\n");
        chmod(tool.c_str(), 0755);
        setenv("PATH", (bin + ":" + path_).c_str(), 1);
        return resolved_path(name) == tool;
    }

    std::string dir_;
    std::string path_;
};
