// The Python module _kirv_prompt: the only door between Python and the library.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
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

// A str that is not valid Unicode (a lone surrogate, as os.fsdecode makes
// of undecodable bytes) raises the UnicodeEncodeError that encoding it
// raises in Python, not a TypeError that names no cause.
void raise_for_unencodable(pybind11::handle src) {
    if (PyUnicode_Check(src.ptr()) && PyUnicode_AsUTF8AndSize(src.ptr(), nullptr) == nullptr) {
        throw pybind11::error_already_set();
    }
}

struct Options {
    static constexpr auto annotation = pybind11::detail::const_name("list[str]");
    std::vector<std::string> value;
};

struct Text {
    static constexpr auto annotation = pybind11::detail::const_name("str");
    std::string value;
};

struct MaxEntries {
    static constexpr auto annotation = pybind11::detail::const_name("int");
    long long value = 1000;
};

struct HistoryPath {
    static constexpr auto annotation =
        pybind11::detail::const_name("str | os.PathLike[str] | None");
    pybind11::object value = pybind11::none();
};

// The Python History. Memory that History.__new__ made without __init__
// holds no history, which each use checks.
struct PyHistory {
    std::unique_ptr<input::History> history;
};

struct HistoryArg {
    static constexpr auto annotation = pybind11::detail::const_name("History | None");
    PyHistory* value = nullptr;
};

// Before a conversion, what Python itself raises for a value that cannot be
// converted at all: for the str arguments only.
template <typename Narrow>
void check_value(const Narrow* /*kind*/, pybind11::handle /*src*/) {}

void check_value(const Text* /*kind*/, pybind11::handle src) { raise_for_unencodable(src); }

void check_value(const Options* /*kind*/, pybind11::handle src) {
    if (PyList_Check(src.ptr()) || PyTuple_Check(src.ptr())) {
        for (pybind11::handle item : pybind11::reinterpret_borrow<pybind11::sequence>(src)) {
            raise_for_unencodable(item);
        }
    }
}

}  // namespace

namespace pybind11::detail {

template <typename Narrow>
struct narrow_caster {
    using Native = decltype(Narrow::value);
    PYBIND11_TYPE_CASTER(Narrow, Narrow::annotation);

    bool load(handle src, bool convert) {
        check_value(static_cast<const Narrow*>(nullptr), src);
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
template <>
struct type_caster<Text> : narrow_caster<Text> {};
template <>
struct type_caster<MaxEntries> : narrow_caster<MaxEntries> {};
template <>
struct type_caster<HistoryPath> : narrow_caster<HistoryPath> {};
template <>
struct type_caster<HistoryArg> : narrow_caster<HistoryArg> {};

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

input::History& held(const PyHistory* history) {
    if (history == nullptr || !history->history) {
        throw py::type_error("History.__init__() was not called");
    }
    return *history->history;
}

input::History* held(const HistoryArg& history) {
    return history.value ? &held(history.value) : nullptr;
}

std::string prompt_input(const Text& prompt, TimeoutMs timeout, HistoryArg history) {
    input::History* const with = held(history);
    return run_prompt<std::string>([&](const input::SignalCheck& on_signal) {
        return input::multiline_input(prompt.value, timeout.value, on_signal, with);
    });
}

std::optional<std::string> prompt_edit(const Text& prompt, const Text& initial,
                                       bool enter_newline, TimeoutMs timeout,
                                       HistoryArg history) {
    input::History* const with = held(history);
    return run_prompt<std::optional<std::string>>([&](const input::SignalCheck& on_signal) {
        return input::multiline_edit(prompt.value, initial.value, enter_newline, timeout.value,
                                     on_signal, with);
    });
}

std::string prompt_autoreturn(const Text& prompt, const Options& options, TimeoutMs timeout,
                              HistoryArg history) {
    input::History* const with = held(history);
    return run_prompt<std::string>([&](const input::SignalCheck& on_signal) {
        return input::multiline_input_autoreturn(prompt.value, options.value, timeout.value,
                                                 on_signal, with);
    });
}

// The terminal's clipboard sequence goes out between a running prompt's
// frames, so that it never lands inside one; with no prompt set_text writes
// it to the terminal itself.
int write_through_prompt(std::string_view sequence, std::chrono::steady_clock::time_point deadline) {
    switch (input::write_between_frames(sequence, deadline)) {
        case input::PassResult::Written: return 0;
        case input::PassResult::TimedOut: return ETIMEDOUT;
        case input::PassResult::NoPrompt: break;
    }
    return ENOTTY;
}

// What the program printed before comes first. `except`: a Printer whose
// own lines these are; flushing it here would put its partial line first.
void flush_stdout(py::handle except = py::handle()) {
    const py::object out = py::module_::import("sys").attr("stdout");
    if (!out.is_none() && !out.is(except)) out.attr("flush")();
}

void print_above(const std::string& text, py::handle printer = py::handle()) {
    flush_stdout(printer);
    const LockGivenUp released(false);
    input::print_above(text);
}

// A text file whose whole lines go above the running prompt; a partial line
// waits for its line feed or a flush.
class Printer {
public:
    py::ssize_t write(const py::str& s, const py::object& self) {
        raise_for_unencodable(s);
        partial_ += s.cast<std::string>();
        const std::size_t end = partial_.rfind('\n');
        if (end != std::string::npos) {
            const std::string lines = partial_.substr(0, end + 1);
            partial_.erase(0, end + 1);
            print_above(lines, self);
        }
        return py::len(s);
    }
    void flush(const py::object& self) {
        if (partial_.empty()) return;
        print_above(std::exchange(partial_, std::string()), self);
    }

private:
    std::string partial_;
};

// A history file's failure as the OSError of its errno (FileNotFoundError,
// PermissionError, ...), with the path as its filename.
void raise_history_error(const input::HistoryError& error) {
    const auto path = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeFSDefaultAndSize(error.path().data(),
                                         static_cast<Py_ssize_t>(error.path().size())));
    const py::object exception =
        py::handle(PyExc_OSError)(error.error(), std::strerror(error.error()), path);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
}

// str, bytes or os.PathLike: the path as the file system's bytes.
std::optional<std::string> history_path(const HistoryPath& path) {
    if (path.value.is_none()) return std::nullopt;
    return py::module_::import("os").attr("fsencode")(path.value).cast<std::string>();
}

// The file is read with the interpreter lock given up: a big one takes a while.
std::unique_ptr<PyHistory> make_history(const HistoryPath& path, MaxEntries max_entries) {
    if (max_entries.value < 1) throw py::value_error("max_entries must be at least 1");
    std::optional<std::string> file = history_path(path);
    const LockGivenUp released(false);
    return std::make_unique<PyHistory>(PyHistory{std::make_unique<input::History>(
        std::move(file), static_cast<std::size_t>(max_entries.value))});
}

render::Utf8Extent extent_of(const clipboard::TextPieces& pieces) {
    render::Utf8Extent whole;
    pieces.for_each([&whole](std::string_view piece) {
        const render::Utf8Extent extent = render::repaired_utf8_extent(piece);
        whole.code_points += extent.code_points;
        whole.highest = std::max(whole.highest, extent.highest);
    });
    return whole;
}

// The text as a str made at its full size first and filled piece by piece,
// each piece freed once it is in: a large clipboard is never held both as
// bytes and as a str. Bytes that are not UTF-8 become U+FFFD.
py::str str_of(clipboard::TextPieces pieces, const render::Utf8Extent& extent) {
    auto text = py::reinterpret_steal<py::str>(
        PyUnicode_New(static_cast<Py_ssize_t>(extent.code_points), extent.highest));
    if (!text) throw py::error_already_set();
    Py_ssize_t filled = 0;
    pieces.drain([&text, &filled](std::string_view piece) {
        const std::string repaired = render::repair_utf8(piece);
        const auto part = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
            repaired.data(), static_cast<Py_ssize_t>(repaired.size()), "strict"));
        if (!part) throw py::error_already_set();
        const Py_ssize_t length = PyUnicode_GET_LENGTH(part.ptr());
        if (PyUnicode_CopyCharacters(text.ptr(), filled, part.ptr(), 0, length) < 0) {
            throw py::error_already_set();
        }
        filled += length;
    });
    return text;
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
        [](const Text& text, bool warn_tty, bool debug) {
            clipboard::take_environment_copy();
            const LockGivenUp released(false);
            return clipboard::set_text(text.value, warn_tty, debug);
        },
        py::arg("text"), py::arg("warn_tty") = true, py::arg("debug") = false,
        "Set text to system clipboard");
    clip.def(
        "get_text",
        [](bool warn_tty, bool debug) {
            clipboard::take_environment_copy();
            clipboard::TextPieces pieces;
            render::Utf8Extent extent;
            {
                const LockGivenUp released(false);
                pieces = clipboard::get_text_pieces(warn_tty, debug);
                extent = extent_of(pieces);
            }
            return str_of(std::move(pieces), extent);
        },
        py::arg("warn_tty") = true, py::arg("debug") = false, "Get text from system clipboard");
    py::module_::import("atexit").attr("register")(py::cpp_function(end_prompts_at_exit));
    clipboard::set_terminal_writer(write_through_prompt);

    py::module_ in = m.def_submodule("input", "Multiline input operations");
    py::register_exception_translator([](std::exception_ptr raised) {
        try {
            if (raised) std::rethrow_exception(raised);
        } catch (const input::HistoryError& error) {
            raise_history_error(error);
        }
    });
    // The methods read and write the file with the interpreter lock given up.
    // The plain type metaclass: the stubs declare an ordinary class.
    py::class_<PyHistory>(in, "History", py::is_final(),
                               py::metaclass(reinterpret_cast<PyObject*>(&PyType_Type)),
                               "Earlier entries for the prompts: Up and Down recall them, Ctrl+R "
                               "searches them.\n"
                               "path: a file shared with other processes (created with mode "
                               "0600); None keeps them in memory.\n"
                               "max_entries: how many are kept; below 1 is a ValueError.")
        .def(py::init(&make_history), py::arg("path") = HistoryPath{},
             py::arg("max_entries") = MaxEntries{})
        .def(
            "append",
            [](const PyHistory* self, const Text& text) {
                input::History& history = held(self);
                const LockGivenUp released(false);
                history.append(text.value);
            },
            py::arg("text"),
            "Add a text as the newest entry; an empty one, or one equal to the newest, is not "
            "added.")
        .def(
            "entries",
            [](const PyHistory* self) {
                input::History& history = held(self);
                const LockGivenUp released(false);
                return history.entries();
            },
            "The entries, oldest first, with those other processes appended.")
        .def("__len__", [](const PyHistory* self) {
            input::History& history = held(self);
            const LockGivenUp released(false);
            return history.size();
        });
    const char* history_doc =
        "history: a History whose entries Up, Down and Ctrl+R bring back; the submitted text "
        "is appended to it.\n";
    in.def("multiline_input", &prompt_input, py::arg("prompt"),
           py::arg("timeout_ms") = TimeoutMs{}, py::kw_only(), py::arg("history") = HistoryArg{},
           (std::string("Get multiline input from user with the given prompt.\n"
                        "timeout_ms: if > 0, returns get_timeout_sentinel() after this many ms "
                        "of idle.\n") +
            history_doc + "Ctrl+C raises KeyboardInterrupt.")
               .c_str());
    in.def("multiline_edit", &prompt_edit, py::arg("prompt"), py::arg("initial"),
           py::arg("enter_newline") = true, py::arg("timeout_ms") = TimeoutMs{}, py::kw_only(),
           py::arg("history") = HistoryArg{},
           (std::string("Edit existing text with multiline input.\n"
                        "Ctrl+A returns get_editing_aborted_sentinel() to abort editing.\n"
                        "timeout_ms: if > 0, returns get_timeout_sentinel() after this many ms "
                        "of idle.\n") +
            history_doc + "Ctrl+C raises KeyboardInterrupt.")
               .c_str());
    in.def("multiline_input_autoreturn", &prompt_autoreturn, py::arg("prompt"),
           py::arg("options"), py::arg("timeout_ms") = TimeoutMs{}, py::kw_only(),
           py::arg("history") = HistoryArg{},
           (std::string("Get multiline input with auto-return on matching options.\n"
                        "timeout_ms: if > 0, returns get_timeout_sentinel() after this many ms "
                        "of idle.\n") +
            history_doc + "Ctrl+C raises KeyboardInterrupt.")
               .c_str());
    in.def("print_above", [](const Text& text) { print_above(text.value); }, py::arg("text"),
           "Print text as whole lines above the running prompt, from any thread.\n"
           "The prompt is drawn again below the text at once; a final line feed is added\n"
           "when the text has none. With no prompt running, writes to standard output.\n"
           "Returns once the text has been written; sys.stdout is flushed first.");
    // Of the plain metaclass, as a Python class is, so type checkers take it as
    // one; final, since that metaclass cannot check that a subclass ran __init__.
    py::class_<Printer>(in, "Printer", py::metaclass(reinterpret_cast<PyObject*>(&PyType_Type)),
                        py::is_final(),
                        "A text file whose lines go above the running prompt through print_above.\n"
                        "A partial line waits for its line feed or flush(). For\n"
                        "contextlib.redirect_stdout and logging.StreamHandler.")
        .def(py::init<>())
        .def(
            "write",
            [](Printer& self, const py::str& s) { return self.write(s, py::cast(&self)); },
            py::arg("s"), "Write text; whole lines go above the prompt. Returns len(s).")
        .def(
            "flush", [](Printer& self) { self.flush(py::cast(&self)); },
            "Print the partial line, if any, as a line of its own.")
        .def(
            "isatty", [](const Printer&) { return isatty(STDOUT_FILENO) == 1; },
            "Whether standard output, where the lines end up, is a terminal.")
        .def("writable", [](const Printer&) { return true; }, "Always True.");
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
