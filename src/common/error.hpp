#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace pavix {

// A failure carried as a value. A wrapped error keeps its cause, and its
// message is the wrapper's prefix with the cause's message inserted.
struct Error {
    std::string message;
    std::shared_ptr<const Error> cause;

    Error() = default;
    explicit Error(std::string msg) : message(std::move(msg)) {}

    // Builds "<prefix><cause message>", e.g. wrap("配置解析失败: ", e).
    static Error wrap(std::string_view prefix, Error inner) {
        Error e(std::string(prefix) + inner.message);
        e.cause = std::make_shared<const Error>(std::move(inner));
        return e;
    }
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error(std::move(message)));
}

inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace pavix
