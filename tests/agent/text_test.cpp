// Another program's output in the agent's log: one line, no control bytes,
// bounded, the end kept.

#include <gtest/gtest.h>

#include "agent/text.hpp"
#include "common/text.hpp"

namespace pavix::agent {
namespace {

TEST(OneLine, JoinsTrimsAndEscapes) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"\n \r\n\t\n", ""},
        {"  nginx: [emerg] boom \n", "nginx: [emerg] boom"},
        {"a\r\nb\rc\n\nd", "a | b | c | d"},
        {"forged\x1b[2J\x7f\x01 line", "forged\\x1b[2J\\x7f\\x01 line"},
        {"tab\tinside", "tab\\x09inside"},
        {"证书 \"/w/certs/site_1.crt\" 无法加载", "证书 \"/w/certs/site_1.crt\" 无法加载"},
        // Bytes that are no UTF-8 would make the whole line unreadable to a
        // log viewer that takes it for binary data.
        {"bad \xff\xfe name \xe8\xaf end \xc3", "bad \\xff\\xfe name \\xe8\\xaf end \\xc3"},
    };
    for (const auto& [text, line] : cases) {
        EXPECT_EQ(oneLine(text), line) << text;
        EXPECT_TRUE(isValidUtf8(oneLine(text))) << text;
    }
}

// A failing test of a large node warns about many sites before it names
// the reason, so the end is what must survive the bound.
TEST(OneLine, KeepsTheBeginningAndTheEndOfLongOutput) {
    std::string output;
    for (int i = 0; i < 2000; ++i) output += "nginx: [warn] 站点警告 " + std::to_string(i) + "\n";
    output += "nginx: [emerg] the reason\nnginx: configuration file test failed\n";

    const std::string line = oneLine(output, 1000);
    EXPECT_TRUE(line.starts_with("nginx: [warn] 站点警告 0 | ")) << line;
    EXPECT_TRUE(line.ends_with(" | nginx: [emerg] the reason | nginx: configuration file test failed")) << line;
    EXPECT_NE(line.find(" 字节）… "), std::string::npos) << line;
    EXPECT_LE(line.size(), 1000u + 40u);
    EXPECT_TRUE(isValidUtf8(line)) << "cut inside a character";
    // What was already cut is not cut again at the log's own bound.
    EXPECT_EQ(oneLine("[agent] 同步失败: " + line), "[agent] 同步失败: " + line);
}

}  // namespace
}  // namespace pavix::agent
