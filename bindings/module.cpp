// The Python module _kirv_prompt: the only door between Python and the library.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clipboard/clipboard.h"
#include "input/input.h"

namespace py = pybind11;

namespace {

// Arguments that pybind11 would announce wider than they are: it renders an
// int as "typing.SupportsInt | typing.SupportsIndex" and a vector as
// collections.abc.Sequence, which a str satisfies, so a type checker passes
// calls that fail here. Each is converted as its native type and announced
// under the narrow name the stubs use.
struct TimeoutMs {
    static constexpr auto annotation = pybind11::detail::const_name("int");
    int value = 0;
};

struct Options {
    static constexpr auto annotation = pybind11::detail::const_name("list[str]");
    std::vector<std::string> value;
};

}  // namespace

namespace pybind11::detail {

template <typename Narrow>
struct narrow_caster {
    using Native = decltype(Narrow::value);
    PYBIND11_TYPE_CASTER(Narrow, Narrow::annotation);

    bool load(handle src, bool convert) {
        make_caster<Native> native;
        if (!native.load(src, convert)) {
            return false;
        }
        value.value = cast_op<Native&&>(std::move(native));
        return true;
    }

    static handle cast(const Narrow& src, return_value_policy policy, handle parent) {
        return make_caster<Native>::cast(src.value, policy, parent);
    }
};

template <>
struct type_caster<TimeoutMs> : narrow_caster<TimeoutMs> {};
template <>
struct type_caster<Options> : narrow_caster<Options> {};

}  // namespace pybind11::detail

namespace {

// Runs a prompt with the interpreter lock released. A signal that arrives
// while it waits runs its Python handler at once (the lock is taken just for
// that); an exception from the handler ends the prompt and is raised once
// the terminal is restored. After the prompt a pending Python signal (Ctrl+C
// raised as SIGINT) surfaces as its exception.
template <typename Result, typename Operation>
Result run_prompt(Operation&& operation) {
    std::optional<py::error_already_set> raised;
    const input::SignalCheck on_signal = [&raised] {
        py::gil_scoped_acquire hold;
        if (PyErr_CheckSignals() == 0) {
            return false;
        }
        raised.emplace();
        return true;
    };
    Result result{};
    {
        py::gil_scoped_release release;
        result = std::forward<Operation>(operation)(on_signal);
    }
    if (raised) {
        throw *raised;
    }
    if (PyErr_CheckSignals() != 0) {
        throw py::error_already_set();
    }
    return result;
}

std::string prompt_input(const std::string& prompt, TimeoutMs timeout) {
    return run_prompt<std::string>([&](const input::SignalCheck& on_signal) {
        return input::multiline_input(prompt, timeout.value, on_signal);
    });
}

std::optional<std::string> prompt_edit(const std::string& prompt, const std::string& initial,
                                       bool enter_newline, TimeoutMs timeout) {
    return run_prompt<std::optional<std::string>>([&](const input::SignalCheck& on_signal) {
        return input::multiline_edit(prompt, initial, enter_newline, timeout.value, on_signal);
    });
}

std::string prompt_autoreturn(const std::string& prompt, const Options& options,
                              TimeoutMs timeout) {
    return run_prompt<std::string>([&](const input::SignalCheck& on_signal) {
        return input::multiline_input_autoreturn(prompt, options.value, timeout.value, on_signal);
    });
}

}  // namespace

PYBIND11_MODULE(_kirv_prompt, m) {
    m.doc() = "KIRV Prompt - Input and Clipboard Python Bindings (Native Extension)";
    m.attr("__version__") = KIRV_VERSION;

    // The tools run with the interpreter lock released. set_text takes a copy
    // of the text, since another thread may change a bytearray meanwhile.
    py::module_ clip = m.def_submodule("clipboard", "Clipboard operations");
    clip.def(
        "set_text",
        [](const std::string& text, bool warn_tty, bool debug) {
            return clipboard::set_text(text, warn_tty, debug);
        },
        py::arg("text"), py::arg("warn_tty") = true, py::arg("debug") = false,
        py::call_guard<py::gil_scoped_release>(), "Set text to system clipboard");
    clip.def("get_text", &clipboard::get_text, py::arg("warn_tty") = true,
             py::arg("debug") = false, py::call_guard<py::gil_scoped_release>(),
             "Get text from system clipboard");

    py::module_ in = m.def_submodule("input", "Multiline input operations");
    in.def("multiline_input", &prompt_input, py::arg("prompt"),
           py::arg("timeout_ms") = TimeoutMs{},
           "Get multiline input from user with the given prompt.\n"
           "timeout_ms: if > 0, returns get_timeout_sentinel() after this many ms of idle.\n"
           "Ctrl+C raises KeyboardInterrupt.");
    in.def("multiline_edit", &prompt_edit, py::arg("prompt"), py::arg("initial"),
           py::arg("enter_newline") = true, py::arg("timeout_ms") = TimeoutMs{},
           "Edit existing text with multiline input.\n"
           "Ctrl+A returns get_editing_aborted_sentinel() to abort editing.\n"
           "timeout_ms: if > 0, returns get_timeout_sentinel() after this many ms of idle.\n"
           "Ctrl+C raises KeyboardInterrupt.");
    in.def("multiline_input_autoreturn", &prompt_autoreturn, py::arg("prompt"),
           py::arg("options"), py::arg("timeout_ms") = TimeoutMs{},
           "Get multiline input with auto-return on matching options.\n"
           "timeout_ms: if > 0, returns get_timeout_sentinel() after this many ms of idle.\n"
           "Ctrl+C raises KeyboardInterrupt.");
    in.def("get_timeout_sentinel", [] { return std::string(input::timeout_sentinel); },
           "Returns the sentinel string used to indicate an input timeout "
           "(\"KIRV_TIMEOUT_ERROR\").");
    in.def("get_editing_aborted_sentinel", [] { return std::string(input::aborted_sentinel); },
           "Returns the sentinel string used to indicate editing was aborted with Ctrl+A "
           "(\"EDITING_ABORTED\").");
    in.def("get_help_multiline_input", [] { return std::string(input::help_multiline_input); },
           "Returns help text for multiline_input mode.");
    in.def("get_help_multiline_edit", [] { return std::string(input::help_multiline_edit); },
           "Returns help text for multiline_edit mode.");
    in.def("get_help_multiline_input_autoreturn",
           [] { return std::string(input::help_multiline_input_autoreturn); },
           "Returns help text for multiline_input_autoreturn mode.");
}
