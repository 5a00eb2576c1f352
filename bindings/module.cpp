// The Python module _kirv_prompt: the only door between Python and the library.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clipboard/clipboard.h"
#include "input/input.h"
#include "render/render.h"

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

// The Python threads that gave up the interpreter lock for a prompt or a
// tool, and whether the interpreter is ending. Process-wide, as the
// interpreter is: at its exit every prompt must give the terminal back, and
// no thread may take the lock back then (CPython ends such a thread from
// inside the take, which C++ frames cannot survive).
struct HostThreads {
    std::mutex lock;
    std::condition_variable changed;
    int prompts = 0;    // prompts running with the lock given up
    int returning = 0;  // threads taking the lock back
    bool ending = false;
    std::thread::id exiting;  // the thread that runs the interpreter's exit
};

// Never destroyed: parked threads outlive the exit's destructors.
HostThreads& host_threads() {
    static auto* threads = new HostThreads();
    return *threads;
}

// How long the interpreter's exit waits for running prompts to end.
constexpr auto prompt_end_limit = std::chrono::seconds(1);

// A thread that may not return to Python waits here until the process ends.
[[noreturn]] void park() {
    for (;;) {
        pause();
    }
}

// The interpreter lock, given up for one scope.
class LockGivenUp {
public:
    explicit LockGivenUp(bool prompt) : prompt_(prompt) {
        if (prompt_) {
            const std::lock_guard<std::mutex> hold(host_threads().lock);
            ++host_threads().prompts;
        }
        state_ = PyEval_SaveThread();
    }
    LockGivenUp(const LockGivenUp&) = delete;
    LockGivenUp& operator=(const LockGivenUp&) = delete;
    ~LockGivenUp() {
        if (prompt_) {
            HostThreads& host = host_threads();
            const std::lock_guard<std::mutex> hold(host.lock);
            --host.prompts;
            host.changed.notify_all();
        }
        if (!take_back()) {
            park();
        }
    }

    // False, with the lock not taken, once the interpreter is ending.
    bool take_back() {
        HostThreads& host = host_threads();
        {
            const std::lock_guard<std::mutex> hold(host.lock);
            if (host.ending && std::this_thread::get_id() != host.exiting) {
                return false;
            }
            ++host.returning;
        }
        PyEval_RestoreThread(state_);
        const std::lock_guard<std::mutex> hold(host.lock);
        --host.returning;
        host.changed.notify_all();
        return true;
    }
    void give_up_again() { state_ = PyEval_SaveThread(); }

private:
    bool prompt_;
    PyThreadState* state_ = nullptr;
};

// Run by the interpreter's exit, lock held: running prompts end as if a
// signal handler had raised, with their terminal given back, and their
// threads never return to Python.
void end_prompts_at_exit() {
    HostThreads& host = host_threads();
    {
        const std::lock_guard<std::mutex> hold(host.lock);
        host.ending = true;
        host.exiting = std::this_thread::get_id();
    }
    input::request_signal_check();
    PyThreadState* state = PyEval_SaveThread();
    {
        std::unique_lock<std::mutex> hold(host.lock);
        host.changed.wait_for(hold, prompt_end_limit,
                              [&host] { return host.prompts == 0 && host.returning == 0; });
    }
    PyEval_RestoreThread(state);
}

// Set while this thread runs a prompt: a prompt started inside it (from a
// signal handler) would wait for itself.
thread_local bool in_prompt = false;

// Runs a prompt with the interpreter lock released. A signal that arrives
// while it waits runs its Python handler at once (the lock is taken just for
// that); an exception from the handler ends the prompt and is raised once
// the terminal is restored. After the prompt a pending Python signal (Ctrl+C
// raised as SIGINT) surfaces as its exception.
template <typename Result, typename Operation>
Result run_prompt(Operation&& operation) {
    if (in_prompt) {
        throw std::runtime_error("a prompt is already running on this thread");
    }
    clipboard::take_environment_copy();
    std::optional<py::error_already_set> raised;
    Result result{};
    {
        in_prompt = true;
        LockGivenUp released(true);
        const input::SignalCheck on_signal = [&raised, &released] {
            if (!released.take_back()) {
                return true;  // the interpreter is ending
            }
            const bool failed = PyErr_CheckSignals() != 0;
            if (failed) {
                raised.emplace();
            }
            released.give_up_again();
            return failed;
        };
        try {
            result = std::forward<Operation>(operation)(on_signal);
        } catch (...) {
            in_prompt = false;
            throw;
        }
        in_prompt = false;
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

    // The tools run with the interpreter lock released, with a copy of the
    // environment taken before. set_text takes a copy of the text, since
    // another thread may change a bytearray meanwhile. get_text never fails
    // on the clipboard's bytes: those that are not UTF-8 become U+FFFD.
    py::module_ clip = m.def_submodule("clipboard", "Clipboard operations");
    clip.def(
        "set_text",
        [](const std::string& text, bool warn_tty, bool debug) {
            clipboard::take_environment_copy();
            const LockGivenUp released(false);
            return clipboard::set_text(text, warn_tty, debug);
        },
        py::arg("text"), py::arg("warn_tty") = true, py::arg("debug") = false,
        "Set text to system clipboard");
    clip.def(
        "get_text",
        [](bool warn_tty, bool debug) {
            clipboard::take_environment_copy();
            const LockGivenUp released(false);
            return render::repair_utf8(clipboard::get_text(warn_tty, debug));
        },
        py::arg("warn_tty") = true, py::arg("debug") = false, "Get text from system clipboard");
    py::module_::import("atexit").attr("register")(py::cpp_function(end_prompts_at_exit));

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
