/*
 * Checks that each fwupd report function hands its value to the ubus client as a call on
 * fwupd.firmware, with a one-field JSON argument. SetUp puts a shell script named ubus in a fresh
 * temporary directory at the front of PATH. The script appends its arguments, each wrapped in
 * brackets, followed by a newline, to a log file, and calls() reads that log back. TearDown
 * restores PATH and removes the script, the log and the directory.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "fwupd.h"

namespace {

// A throw-away "ubus" first on PATH that records the arguments it was given,
// one call per line, each argument in brackets.
class FwupdTest : public testing::Test {
protected:
    void SetUp() override
    {
        // A skip returns before dir is set, so TearDown finds it empty and touches nothing.
        if (getpid() != 1)
            GTEST_SKIP() << "runs only as the first process of private namespaces";
        char tmpl[] = "/tmp/fwupd_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        log = dir + "/calls";
        std::string tool = dir + "/ubus";
        std::ofstream(tool) << "#!/bin/sh\n"
                               "for a in \"$@\"; do printf '[%s]' \"$a\"; done >> '"
                            << log << "'\necho >> '" << log << "'\n";
        ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
        const char *path = getenv("PATH");
        // An unset PATH is saved as empty, so the script's directory then becomes the whole search
        // path.
        saved_path = path ? path : "";
        setenv("PATH", (dir + ":" + saved_path).c_str(), 1);
    }

    void TearDown() override
    {
        if (dir.empty())
            return;
        setenv("PATH", saved_path.c_str(), 1);
        unlink(log.c_str());
        unlink((dir + "/ubus").c_str());
        rmdir(dir.c_str());
    }

    std::string calls()
    {
        std::ifstream in(log);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::string dir;
    std::string log;
    std::string saved_path;
};

TEST_F(FwupdTest, ReportsReachTheDaemonsClientAsWritten)
{
    struct Case {
        void (*report)(int);
        int value;
        const char *args;
    };
    // The lowest int is written as -2147483647 - 1 because 2147483648 does not fit in an int; the
    // expected text shows the full negative value.
    const Case cases[] = {
        {fwupd_report_rcver, 0, "[call][fwupd.firmware][report_rcver][{\"rcver\":0}]\n"},
        {fwupd_report_rcver, 65535, "[call][fwupd.firmware][report_rcver][{\"rcver\":65535}]\n"},
        {fwupd_report_state, 2, "[call][fwupd.firmware][report_state][{\"state\":2}]\n"},
        {fwupd_report_state, 5, "[call][fwupd.firmware][report_state][{\"state\":5}]\n"},
        {fwupd_report_error, 129, "[call][fwupd.firmware][report_error][{\"errorcode\":129}]\n"},
        {fwupd_report_error, -2147483647 - 1,
         "[call][fwupd.firmware][report_error][{\"errorcode\":-2147483648}]\n"},
    };
    std::string expected;
    for (const Case &c : cases) {
        c.report(c.value);
        expected += c.args;
    }
    // The calls run in order and each adds one line, so the log must equal the expected lines
    // joined in that order.
    EXPECT_EQ(calls(), expected);
}

}  // namespace
