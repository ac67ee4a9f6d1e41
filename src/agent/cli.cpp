/*
 * Turns the agent's arguments into an Options value and builds the usage text from the same option
 * table. parseCommandLine walks the arguments once, looks each name up in kOptions and hands the
 * text to assign, which converts it by the option's kind and stores it in a field of Options. The
 * first error ends the walk and travels back in ParseResult; printing and exiting are left to the
 * caller. No state is kept between calls.
 */
#include "agent/cli.hpp"

#include <climits>
#include <optional>
#include <string_view>

namespace pavix::agent {

namespace {

// Decides three things for an option: whether it may consume the next argument, how assign
// converts its text, and which type word the usage text shows.
enum class Kind { Text, Bool, Int };

struct OptionDef {
    std::string_view name;
    Kind kind;
    std::string_view defaultText;
    std::string_view help;
};

// The default texts serve only the usage text; the values in force without an option are the
// member initialisers of Options, so a changed default has to be changed in both places.
constexpr OptionDef kOptions[] = {
    {"master", Kind::Text, "http://127.0.0.1:8080", "主控地址"},
    {"name", Kind::Text, "node1", "节点名称（需与主控中创建的一致）"},
    {"token", Kind::Text, "", "节点 token（主控添加节点时生成）"},
    {"workdir", Kind::Text, "/usr/local/pavix/node", "工作目录（配置/证书/缓存/日志）"},
    {"openresty", Kind::Text, "openresty", "openresty 可执行文件路径"},
    {"dry-run", Kind::Bool, "false", "仅渲染配置到工作目录，不操作 OpenResty"},
    {"once", Kind::Bool, "false", "同步一次配置后退出（配合 -dry-run 用于调试）"},
    {"interval", Kind::Int, "10", "心跳间隔（秒）"},
};

const OptionDef* findOption(std::string_view name) {
    for (const auto& def : kOptions)
        if (def.name == name) return &def;
    return nullptr;
}

// Exact spellings only: "yes" or "tRUE" gives nullopt, which assign turns into an error.
std::optional<bool> parseBool(std::string_view s) {
    for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
        if (s == t) return true;
    for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
        if (s == f) return false;
    return std::nullopt;
}

// Integer text as a programmer writes it: optional sign, decimal, or 0x / 0o /
// 0b / leading-0 octal, with single "_" between digits or after the prefix.
std::optional<int64_t> parseInt(std::string_view s, std::string& why) {
    why = "parse error";
    std::string_view body = s;
    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    unsigned base = 10;
    bool prefixed = false;
    // A lone "0" is too short for a prefix and stays decimal. "010" becomes octal 8, while "08"
    // fails because 8 is no octal digit.
    if (body.size() >= 2 && body[0] == '0') {
        char p = static_cast<char>(body[1] | 0x20);
        prefixed = true;
        if (p == 'x')
            base = 16, body.remove_prefix(2);
        else if (p == 'o')
            base = 8, body.remove_prefix(2);
        else if (p == 'b')
            base = 2, body.remove_prefix(2);
        else
            base = 8, body.remove_prefix(1);
    }
    unsigned long long magnitude = 0;
    bool overflow = false, anyDigit = false;
    // The last character's class: 's' start, 'p' prefix, 'd' digit, '_' underscore. It lets
    // "0x_1f" and "1_000" through and refuses "_1", "1__0" and "1_".
    char prev = prefixed ? 'p' : 's';
    for (char c : body) {
        if (c == '_') {
            if (prev != 'd' && prev != 'p') return std::nullopt;
            prev = '_';
            continue;
        }
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')
            d = static_cast<unsigned>((c | 0x20) - 'a' + 10);
        else
            return std::nullopt;
        if (d >= base) return std::nullopt;
        // Tested before multiplying, so the product cannot wrap. The loop goes on after an
        // overflow so that a bad character further on is still reported as a parse error.
        if (magnitude > (ULLONG_MAX - d) / base)
            overflow = true;
        else
            magnitude = magnitude * base + d;
        anyDigit = true;
        prev = 'd';
    }
    if (!anyDigit || prev == '_') return std::nullopt;
    // The negative side reaches one further, to 2^63. That magnitude does not fit int64_t before
    // negation, hence the separate INT64_MIN below.
    unsigned long long limit = negative ? static_cast<unsigned long long>(INT64_MAX) + 1 : INT64_MAX;
    if (overflow || magnitude > limit) {
        why = "value out of range";
        return std::nullopt;
    }
    if (negative) return magnitude == limit ? INT64_MIN : -static_cast<int64_t>(magnitude);
    return static_cast<int64_t>(magnitude);
}

// Stores a value; returns the error text or empty.
std::string assign(Options& o, const OptionDef& def, std::string_view value) {
    // Bool values other than "once" land in dryRun and every Int lands in interval, so a new
    // option of either kind needs its own branch here.
    if (def.kind == Kind::Bool) {
        auto b = parseBool(value);
        if (!b)
            return "invalid boolean value \"" + std::string(value) + "\" for -" + std::string(def.name) +
                   ": parse error";
        (def.name == "once" ? o.once : o.dryRun) = *b;
        return {};
    }
    if (def.kind == Kind::Int) {
        std::string why;
        auto n = parseInt(value, why);
        if (!n)
            return "invalid value \"" + std::string(value) + "\" for flag -" + std::string(def.name) + ": " +
                   why;
        o.interval = *n;
        return {};
    }
    // A Text name absent from this chain would be accepted and its value dropped; extend it
    // together with kOptions.
    std::string v(value);
    if (def.name == "master")
        o.master = v;
    else if (def.name == "name")
        o.name = v;
    else if (def.name == "token")
        o.token = v;
    else if (def.name == "workdir")
        o.workdir = v;
    else if (def.name == "openresty")
        o.openresty = v;
    return {};
}

}  // namespace

ParseResult parseCommandLine(const std::vector<std::string>& args) {
    ParseResult r;
    size_t i = 0;
    while (i < args.size()) {
        std::string_view s = args[i];
        // A single "-" counts as the first non-option and stays in rest, whereas "--" is skipped
        // below.
        if (s.size() < 2 || s[0] != '-') break;
        size_t dashes = 1;
        if (s[1] == '-') {
            dashes = 2;
            if (s.size() == 2) {
                ++i;
                break;
            }
        }
        std::string_view name = s.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            r.kind = ParseResult::Bad;
            r.error = "bad flag syntax: " + std::string(s);
            return r;
        }
        ++i;
        std::optional<std::string_view> value;
        // Only the first "=" splits, so "-token=a=b" yields "a=b"; "-name=" gives an empty value,
        // not a missing one.
        if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const OptionDef* def = findOption(name);
        if (!def) {
            if (name == "help" || name == "h") {
                r.kind = ParseResult::Help;
                return r;
            }
            r.kind = ParseResult::Bad;
            r.error = "flag provided but not defined: -" + std::string(name);
            return r;
        }
        // The next argument is taken whatever it looks like: "-name -once" sets the name to
        // "-once".
        if (def->kind != Kind::Bool && !value) {
            if (i >= args.size()) {
                r.kind = ParseResult::Bad;
                r.error = "flag needs an argument: -" + std::string(name);
                return r;
            }
            value = args[i++];
        }
        // Only a Bool can arrive without a value, and then means true. A repeated option
        // overwrites the earlier one.
        if (std::string err = assign(r.options, *def, value.value_or("true")); !err.empty()) {
            r.kind = ParseResult::Bad;
            r.error = err;
            return r;
        }
    }
    r.options.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return r;
}

std::string usageText(const std::string& program) {
    std::string out = "Usage of " + program + ":\n";
    for (const auto& def : kOptions) {
        out += "  -";
        out += def.name;
        if (def.kind == Kind::Text) out += " string";
        if (def.kind == Kind::Int) out += " int";
        out += "\n    \t";
        out += def.help;
        out += " (default ";
        if (def.kind == Kind::Text)
            out += "\"" + std::string(def.defaultText) + "\"";
        else
            out += def.defaultText;
        out += ")\n";
    }
    return out;
}

}  // namespace pavix::agent
