// The program entry: wires the subsystems together, starts the service, then waits headless for
// a signal or runs the desktop window; command-line tools run instead when their name comes first.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "convert/chain.h"
#include "convert/cli.h"
#include "convert/reverse_cli.h"
#include "docview/docmodel_cli.h"
#include "foundation/config.h"
#include "foundation/errors.h"
#include "foundation/folders.h"
#include "foundation/history.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "foundation/threads.h"
#include "foundation/timed_value.h"
#include "foundation/version.h"
#include "links/lan_address.h"
#include "links/relay_client.h"
#include "links/relay_status.h"
#include "links/usb_link.h"
#include "wps_bridge/addin_hint.h"
#include "wps_bridge/addin_registration.h"
#include "wps_bridge/bridge_channel.h"
#include "wps_bridge/bridge_dev.h"
#include "app/recognition_loader.h"
#include "recognize/client_identity.h"
#include "recognize/local_server_lookup.h"
#include "app/window.h"
#include "service/context.h"
#include "service/guard.h"
#include "service/http_service.h"
#include "service/lifecycle.h"
#include "service/formula_routes.h"
#include "service/pairing_routes.h"
#include "service/photo_routes.h"
#include "service/diag_export.h"
#include "service/settings_routes.h"
#include "service/system_open.h"
#include "service/window_routes.h"
#include "recognize/model_download.h"
#include "service/slide_routes.h"
#include "service/mirror_routes.h"
#include "mirror/linux/x11_window_system.h"
#include "mirror/word_mirror.h"
#include "office/com_worker.h"
#include "office/host_identity.h"
#include "office/linux/x11_platform.h"
#include "office/substitute_platform.h"
#include "presentation/equation_package.h"
#include "presentation/addin_seams.h"
#include "presentation/slide_editor.h"
#include "presentation/slide_view.h"
#include "shell/clipboard.h"
#include "shell/desktop_hotkeys.h"
#include "shell/linux/math_fonts.h"
#include "shell/linux/snipper.h"
#include "shell/linux/xlib_threads.h"
#include "shell/update_check.h"
#include "writer/addin_seams.h"
#include "writer/locator.h"
#include "writer/view_tracking.h"
#include "docmodel/addin_seams.h"
#include "docmodel/doc_model.h"
#include "service/doc_routes.h"
#include "app/doc_wiring.h"

namespace fs = std::filesystem;

namespace {

// Resolves the running program's folder through /proc/self/exe. If the link can't be read, it
// falls back to the current working directory, so resources and plug-in modules are then looked
// for there.
fs::path executable_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : exe.parent_path();
}

// Templates and static files ship beside the program; a development build finds them in the
// source tree it was built from.
fs::path find_resource_dir(const fs::path& exe_dir) {
  // Candidates are tried in order: program folder, its parent, the system share folder, then the
  // build's source root. The first one holding a templates folder wins; if none does, the program
  // folder is returned anyway.
  for (const fs::path& candidate : {exe_dir, exe_dir.parent_path(), fs::path("/usr/share/mathwick"),
                                    fs::path(MWK_SOURCE_ROOT)}) {
    std::error_code ec;
    if (fs::is_directory(candidate / "templates", ec)) return candidate;
  }
  return exe_dir;
}

// Builds the folder layout for a packaged desktop run. Without HOME, the system temp folder serves
// as home, so config and data land under it.
mwk::Folders make_folders() {
  auto exe_dir = executable_dir();
  mwk::FolderInputs inputs;
  inputs.platform = mwk::Platform::linux_desktop;
  inputs.mode = mwk::RunMode::packaged;
  auto home = mwk::process_env("HOME");
  inputs.home = home ? fs::path(*home) : fs::temp_directory_path();
  inputs.program_dir = exe_dir;
  return mwk::Folders(inputs, find_resource_dir(exe_dir));
}

// The model mirrors; `MWK_MODEL_BASE` (tests and support only) replaces the address of every one.
std::vector<mwk::recognize::DownloadSource> model_sources() {
  // Only the base field of each source is replaced; the other fields stay as glm_ocr_sources
  // returned them.
  auto sources = mwk::recognize::glm_ocr_sources();
  if (auto base = mwk::process_env("MWK_MODEL_BASE")) {
    for (auto& source : sources) source.base = *base;
  }
  return sources;
}

// The recognition plug-in is always looked for beside the executable, not in the resource folder,
// by both the recognize tool and the service.
std::filesystem::path recognition_module_path() { return executable_dir() / "mathwick-recognize.so"; }

using Tool = int (*)(const std::vector<std::string>& args, mwk::Folders& folders);
// Subcommands that main dispatches when their name is the first argument. Each receives the
// remaining arguments and returns the process exit status. The table is built once, on first use.
const std::map<std::string, Tool>& tools() {
  static const std::map<std::string, Tool> table = {
      {"latex2omml", [](const std::vector<std::string>& args, mwk::Folders&) {
         return mwk::run_latex2omml(args, std::cin, std::cout, std::cerr);
       }},
      {"omml2latex", [](const std::vector<std::string>& args, mwk::Folders&) {
         return mwk::run_omml2latex(args, std::cin, std::cout, std::cerr);
       }},
      {"eq2latex", [](const std::vector<std::string>& args, mwk::Folders&) {
         return mwk::run_eq2latex(args, std::cout, std::cerr);
       }},
      {"docmodel", [](const std::vector<std::string>& args, mwk::Folders&) {
         return mwk::docview::run_docmodel(args, std::cout, std::cerr);
       }},
      {"recognize", [](const std::vector<std::string>& args, mwk::Folders& folders) {
         // Only recognize needs the configuration. Any exception from loading or running the
         // module is printed to stdout as the JSON reply of friendly(e), and the exit status is 1.
         mwk::Config config(folders.config_path());
         try {
           return mwk::RecognitionLoader::run_cli(recognition_module_path(), args, config, folders, std::cout,
                                                  std::cerr);
         } catch (const std::exception& e) {
           std::cout << mwk::friendly(e).reply().dump() << "\n";
           return 1;
         }
       }},
  };
  return table;
}

// Either an X11 or a Wayland display counts; the window module is only tried when one is set.
bool has_display() { return mwk::process_env("DISPLAY") || mwk::process_env("WAYLAND_DISPLAY"); }

// Entry points resolved from the window plug-in with dlsym. Each starts null, and
// load_window_module accepts the module only when all eleven are found.
struct WindowModule {
  decltype(&mwk_window_init) init = nullptr;
  decltype(&mwk_window_claim_instance) claim_instance = nullptr;
  decltype(&mwk_window_show) show = nullptr;
  decltype(&mwk_window_screen_size) screen_size = nullptr;
  decltype(&mwk_window_run) run = nullptr;
  decltype(&mwk_window_quit) quit = nullptr;
  decltype(&mwk_window_eval) eval = nullptr;
  decltype(&mwk_window_set_clipboard_text) set_clipboard_text = nullptr;
  decltype(&mwk_window_place) place = nullptr;
  decltype(&mwk_window_clipboard_png) clipboard_png = nullptr;
  decltype(&mwk_window_free) free = nullptr;
};

std::optional<WindowModule> load_window_module() {
  auto path = executable_dir() / "mathwick-window.so";
  // RTLD_NOW resolves the module's own symbols at load, so a broken module fails here instead of
  // at its first call. RTLD_LOCAL keeps its symbols out of later lookups. A load failure is logged
  // and the caller runs without a window.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    mwk::log::get("mwk.app")->warn("窗口模块加载失败，改为无窗口运行：{}", dlerror());
    return std::nullopt;
  }
  WindowModule m;
  m.init = reinterpret_cast<decltype(m.init)>(dlsym(handle, "mwk_window_init"));
  m.claim_instance = reinterpret_cast<decltype(m.claim_instance)>(dlsym(handle, "mwk_window_claim_instance"));
  m.show = reinterpret_cast<decltype(m.show)>(dlsym(handle, "mwk_window_show"));
  m.screen_size = reinterpret_cast<decltype(m.screen_size)>(dlsym(handle, "mwk_window_screen_size"));
  m.run = reinterpret_cast<decltype(m.run)>(dlsym(handle, "mwk_window_run"));
  m.quit = reinterpret_cast<decltype(m.quit)>(dlsym(handle, "mwk_window_quit"));
  m.eval = reinterpret_cast<decltype(m.eval)>(dlsym(handle, "mwk_window_eval"));
  m.set_clipboard_text =
      reinterpret_cast<decltype(m.set_clipboard_text)>(dlsym(handle, "mwk_window_set_clipboard_text"));
  m.place = reinterpret_cast<decltype(m.place)>(dlsym(handle, "mwk_window_place"));
  m.clipboard_png = reinterpret_cast<decltype(m.clipboard_png)>(dlsym(handle, "mwk_window_clipboard_png"));
  m.free = reinterpret_cast<decltype(m.free)>(dlsym(handle, "mwk_window_free"));
  // A module lacking any one of the entry points is treated like an absent one: the caller gets no
  // window module.
  if (!m.init || !m.claim_instance || !m.show || !m.place || !m.clipboard_png || !m.free || !m.screen_size ||
      !m.run || !m.quit || !m.eval || !m.set_clipboard_text) {
    return std::nullopt;
  }
  return m;
}

// The application's name on the session bus: one running Mathwick per data folder. The usual
// folder has the plain name; another one (XDG_DATA_HOME pointed elsewhere) gets a name of its own,
// as the loopback fall-back, which reads that folder's port, already does.
std::string application_id(const mwk::Folders& folders) {
  // The default data folder maps to the plain name. Any other folder gets a suffix, so instances
  // with different data folders never take each other for the running one.
  const std::string plain = "app.mathwick.Mathwick";
  auto data = folders.data_dir().lexically_normal();
  if (data == (folders.inputs().home / ".local" / "share" / mwk::APP_NAME).lexically_normal()) return plain;
  std::uint64_t hash = 1469598103934665603ULL;  // FNV-1a: the same name in every build
  // Each byte of the normalized path string is folded in, so the same path always yields the same
  // 64-bit value. The value is printed as 16 zero-padded lowercase hex digits after ".data_", 22
  // characters in all, which fits the 32-byte buffer.
  for (unsigned char c : data.string()) hash = (hash ^ c) * 1099511628211ULL;
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".data_%016llx", static_cast<unsigned long long>(hash));
  return plain + suffix;
}

// Outcomes of asking a running instance: it took the action; it answered but has no window; or
// nothing usable answered.
enum class Reached { delivered, headless, nobody };

// Asks the Mathwick that serves this data folder, on the port it stored, to show its window or to
// quit. Used where the desktop has no session bus.
Reached ask_running_service(const std::string& action, mwk::Config& config) {
  // Only an integer last_port from 1025 to 65535 is tried. A missing key reads as null, and that
  // or any other value means nobody.
  auto last_port = config.load()["last_port"];
  if (!last_port.is_number_integer()) return Reached::nobody;
  int port = last_port.get<int>();
  if (port <= 1024 || port >= 65536) return Reached::nobody;
  httplib::Client client("127.0.0.1", port);
  // Short timeouts: a closed port fails within about a second, a slow instance within five.
  client.set_connection_timeout(1);
  client.set_read_timeout(5);
  // The request carries a tag derived from this config's pair token in the instance header.
  httplib::Headers headers = {{mwk::service::INSTANCE_HEADER, mwk::service::instance_tag(config.pair_token())}};
  auto reply = client.Post("/api/window/" + action, headers, "{}", "application/json");
  if (!reply) return Reached::nobody;
  // The body is parsed without exceptions, so a non-JSON or non-object reply simply counts as
  // nobody. Delivered needs both status 200 and "ok": true. A "no_window" code means an instance
  // is running without a window.
  auto body = nlohmann::json::parse(reply->body, nullptr, false);
  if (!body.is_object()) return Reached::nobody;
  if (reply->status == 200 && body.value("ok", false)) return Reached::delivered;
  if (body.value("code", std::string()) == "no_window") return Reached::headless;
  return Reached::nobody;
}

// Hands the action to a running Mathwick: over the session bus where there is one, else through
// its loopback route.
Reached ask_running_instance(const std::string& action, WindowModule* window, const mwk::Folders& folders) {
  // With a window module, the session bus name is tried first, and only a MWK_INSTANCE_REMOTE
  // result counts as delivered. Any other result, or no module, falls through to the loopback
  // request.
  if (window && window->claim_instance(application_id(folders).c_str(), action.c_str()) == MWK_INSTANCE_REMOTE) {
    return Reached::delivered;
  }
  mwk::Config config(folders.config_path());
  return ask_running_service(action, config);
}

// `mathwick --quit`: the applications menu's "退出 Mathwick" and scripts end the running one.
int quit_running_instance(mwk::Folders& folders) {
  // The window module is loaded here only to reach the session bus. If its init fails, only the
  // loopback route is used.
  std::optional<WindowModule> window;
  if (has_display()) {
    window = load_window_module();
    if (window && !window->init()) window.reset();
  }
  // Both delivered and headless are accepted: a windowless instance can still be told to quit.
  if (ask_running_instance("quit", window ? &*window : nullptr, folders) == Reached::nobody) {
    std::cerr << "没有正在运行的 " << mwk::APP_NAME << "\n";
    return 1;
  }
  // Scripts that go on to replace the program want it gone: wait for its port to close.
  auto last_port = mwk::Config(folders.config_path()).load()["last_port"];
  // Polls /api/info on the stored port every 100 ms until a request fails. If the instance still
  // answers after 20 seconds, the call reports failure with status 1. Without an integer
  // last_port, it reports the exit without waiting.
  if (last_port.is_number_integer()) {
    httplib::Client client("127.0.0.1", last_port.get<int>());
    client.set_connection_timeout(1);
    client.set_read_timeout(2);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (client.Get("/api/info")) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::cerr << "已请 " << mwk::APP_NAME << " 退出，但它 20 秒内没有结束\n";
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  std::cout << mwk::APP_NAME << " 已退出\n";
  return 0;
}

// Waits for SIGINT or SIGTERM, which every thread has blocked since the start.
int wait_for_stop_signal(const sigset_t& signals) {
  int received = 0;
  // Returns the number of the signal that arrived; received stays 0 if sigwait fails.
  sigwait(&signals, &received);
  return received;
}

int run_service(bool headless, mwk::Folders& folders) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Blocking before any thread is created makes every later thread inherit the mask. SIGINT and
  // SIGTERM are then taken only by sigwait, and never end the process in the middle of work.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  mwk::log::set_thread_name("MainThread");
  // Logging and the failure hooks are set up before anything that can throw, so later start errors
  // reach the log.
  mwk::log::setup(folders.log_dir());
  mwk::install_uncaught_failure_hooks();
  auto app = mwk::log::get("mwk.app");

  std::optional<WindowModule> window;
  // --headless or no display skips the window. A module whose init fails is dropped, and the
  // service then runs headless.
  if (!headless && has_display()) {
    window = load_window_module();
    if (window && !window->init()) window.reset();
  }
  if (window) {
    // One Mathwick per desktop: a second start shows the running one's window and ends.
    switch (ask_running_instance("show", &*window, folders)) {
      case Reached::delivered:
        app->info("已经有一个 {} 在运行，把它的窗口置前后退出", mwk::APP_NAME);
        std::cout << "已经有一个 " << mwk::APP_NAME << " 在运行，已把它的窗口置前\n";
        return 0;
      // The throw reaches main's catch, which logs the message and exits with status 1; no second
      // service starts.
      case Reached::headless:
        app->warn("已经有一个无窗口的 {} 在运行，不再启动第二个", mwk::APP_NAME);
        throw std::runtime_error("已经有一个无窗口的 Mathwick 在运行；先结束它（mathwick --quit）再打开");
      case Reached::nobody:
        break;
    }
  }
  // This build reaches the office programs through the add-in; the Windows facilities answer
  // with the substitute layer.
  mwk::office::PlatformSlot platform;
  // Wayland has no way to ask which window is in front: the X11 layer then finds none.
  platform.install(std::make_unique<mwk::office::X11Platform>(mwk::process_env("DISPLAY").value_or("")));
  // Window lookups use the X11 platform installed just above.
  mwk::office::HostWindows host_windows(platform.get());
  // The one office-call worker: every object-model operation runs on it.
  mwk::office::ComWorker worker;

  mwk::Config config(folders.config_path());
  mwk::History history(folders.history_path());
  mwk::service::ServiceContext context{folders, config, history};
  mwk::links::LanIpChooser lan_chooser;
  // Every /api/info, page and state poll asks; reading the interface list costs more than the
  // rest of the reply.
  auto lan_address = std::make_shared<mwk::TimedValue<std::string>>(mwk::service::LAN_ADDRESS_TTL, [&config, &lan_chooser] {
    return lan_chooser.choose(mwk::trim(config.load()["lan_ip"].get<std::string>()));
  });
  // The context holds a copy of the shared pointer, so the cache lives as long as that function
  // does.
  context.lan_address = [lan_address] { return lan_address->get(); };
  // The guard reads the port lazily through the context, because the port is only known after
  // start_server below.
  mwk::service::Guard guard(config, [&context] { return context.port.load(); });
  mwk::service::HttpService http(guard, folders.resource("static"));
  // The relay client publishes its state here; it reads the address from the settings at every
  // step, so a changed or cleared address needs no restart.
  mwk::links::RelayStatusBoard relay_status;
  mwk::links::RelayClient::Options relay_options;
  relay_options.relay_url = [&config] { return config.load()["relay_url"].get<std::string>(); };
  // Tests only: admits a plain-http relay on this computer (no TLS there).
  relay_options.allow_loopback_http = mwk::process_env("MWK_TEST_RELAY_HTTP").value_or("") == "1";
  mwk::links::RelayClient relay(relay_status, relay_options);
  mwk::links::UsbLink::Options usb_options;
  // Each call of find_adb searches afresh, among candidates built from the platform, resource
  // folder, home and environment, together with PATH.
  usb_options.find_adb = [&folders] {
    return mwk::links::find_adb(mwk::links::adb_candidates(folders.inputs().platform, folders.resource_dir(),
                                                           folders.inputs().home, mwk::process_env),
                                mwk::process_env("PATH"));
  };
  usb_options.server_port = mwk::links::adb_server_port(mwk::process_env);
  usb_options.no_device_hint = mwk::links::no_device_hint(folders.inputs().platform);
  mwk::links::UsbLink usb(usb_options);
  mwk::service::PairingLinks pairing_links;
  pairing_links.relay_status = [&relay_status] { return relay_status.snapshot(); };
  pairing_links.usb_status = [&usb] { return usb.status(); };
  mwk::service::register_pairing_routes(http, context, pairing_links);
  mwk::wps_bridge::Bridge bridge(mwk::wps_bridge::find_addin_dir(folders.resource_dir()));
  bridge.register_routes(http);
  mwk::wps_bridge::AddinHint addin_hint;
  addin_hint.register_routes(http, bridge);
  // The developer route is registered only when MWK_DEV is exactly "1".
  if (mwk::process_env("MWK_DEV") == std::optional<std::string>("1")) {
    mwk::wps_bridge::register_dev_route(http, mwk::wps_bridge::builtin_dev_experiments(bridge), worker);
  }

  // The window, once it runs; requests that arrive before it (or headless) find none.
  std::atomic<WindowModule*> open_window{nullptr};
  // Clipboard text goes through the window when one is open, and counts as set only when the
  // module returns 1. Without a window the callback reports false.
  mwk::shell::ClipboardText clipboard(mwk::process_env, [&open_window](const std::string& text) {
    auto* window = open_window.load();
    return window && window->set_clipboard_text(text.c_str()) == 1;
  });
  mwk::shell::ClipboardImage clipboard_image(mwk::process_env, [&open_window]() -> std::optional<std::string> {
    auto* window = open_window.load();
    char* bytes = nullptr;
    unsigned long size = 0;
    // The module allocates the PNG buffer; it is copied into a string and then released with the
    // module's own free.
    if (!window || window->clipboard_png(&bytes, &size) != 1) return std::nullopt;
    std::string png(bytes, size);
    window->free(bytes);
    return png;
  });
  // Office seams: the presentation and writer code runs on the add-in's proxies.
  mwk::presentation::PptBridge ppt(folders.resource(fs::path("resources") / mwk::presentation::TEMPLATE_NAME),
                                   [&folders] { return folders.temp_dir(); });
  mwk::presentation::SeamInputs ppt_inputs;
  ppt_inputs.platform = folders.inputs().platform;
  ppt_inputs.home = folders.inputs().home;
  // The width that install returns is passed on to the slide view.
  int export_width = mwk::presentation::install(ppt, bridge, folders, worker, ppt_inputs);
  mwk::presentation::SlideView slide_view(ppt, [&folders] { return folders.temp_dir(); }, export_width);
  mwk::presentation::SlideEditor slide_editor(slide_view);
  // Presentation reports update the slide view only when they carry slide_state; other reports are
  // ignored here.
  bridge.on_report("powerpoint", [&slide_view](const nlohmann::json& report) {
    if (report.contains("slide_state")) slide_view.note_report(report["slide_state"]);
  });
  // Registered with the worker's resets under "slides", so a worker reset also resets the slide
  // editor.
  worker.register_reset("slides", [&slide_editor] { slide_editor.reset(); });
  mwk::writer::WordBridge word;
  mwk::writer::install(word, bridge, worker);
  mwk::writer::ViewTracking writer_view(word);
  mwk::writer::Locator locator(word, writer_view);
  mwk::docmodel::DocModel doc_model;
  // Order matters: view tracking wraps the writer bridge, the locator takes both, and the document
  // model is installed over all three plus the worker.
  mwk::docmodel::install(doc_model, word, locator, writer_view, worker);

  mwk::service::FormulaOperations formula_ops;
  mwk::RecognitionLoader recognition(recognition_module_path(), config, folders);
  // Asked on demand. An empty reason means a local recognition server is usable, which also
  // decides the new-install default engine further down.
  auto local_reason = [&folders] {
    return mwk::recognize::linux_server_lookup(folders, mwk::process_env).unavailable_reason;
  };
  context.local_reason = local_reason;
  formula_ops.recognize = [&recognition](const std::string& image_bytes) {
    return recognition.service().recognize_image_bytes(image_bytes);
  };
  formula_ops.latex_to_omml = [](const std::string& latex) { return mwk::latex_to_omml(latex); };
  formula_ops.latex_to_mathml = [](const std::string& latex) { return mwk::latex_to_mathml(latex); };
  formula_ops.latex_to_markdown = [](const std::string& latex, const std::string& mode) {
    return mwk::latex_to_markdown(latex, mode);
  };
  formula_ops.insert_into_presentation = [&ppt, &worker](const std::string& omml) {
    // Copying to the clipboard and pasting run as one worker task, so no other office call can
    // change the clipboard between them.
    return worker.call("insert_into_presentation", [&ppt, omml] {
      ppt.omml_to_clipboard(omml);
      return ppt.paste_into_active_ppt();
    });
  };
  formula_ops.equation_to_clipboard = [&ppt, &worker](const std::string& omml) {
    worker.call("omml_to_clipboard", [&ppt, omml] { ppt.omml_to_clipboard(omml); });
  };
  formula_ops.insert_into_writer = [&word, &worker](const std::string& omml) {
    return worker.call("insert_omml_into_active_word", [&word, omml] { return word.insert_omml_into_active_word(omml); });
  };
  formula_ops.set_clipboard_text = [&clipboard](const std::string& text) { clipboard.set_text(text); };
  formula_ops.clipboard_image = [&clipboard_image] { return clipboard_image.png(); };
  formula_ops.thumbnail = [&recognition](const std::string& image_bytes) {
    return recognition.service().thumbnail_data_url(image_bytes, 380);
  };
  formula_ops.push_to_window = [&open_window](const std::string& latex) {
    // Without an open window the LaTeX is dropped.
    auto* window = open_window.load();
    if (!window) return;
    // Running a script waits for the page; the request never waits for that.
    auto script = "window.setLatexFromTablet && setLatexFromTablet(" + nlohmann::json(latex).dump() + ")";
    // eval is copied out of the module before the thread starts, so the thread never reads
    // open_window.
    auto eval = window->eval;
    mwk::start_daemon_thread("window-js", [eval, script] { eval(script.c_str()); });
  };
  mwk::service::EngineMemo engine_memo;
  mwk::service::FormulaRoutes formula_routes(context, formula_ops, engine_memo);
  formula_routes.register_routes(http);

  // Settings, window and diagnostics routes of the desktop page.
  auto consent_wanted = [&recognition] { return recognition.loaded() && recognition.service().consent_wanted(); };
  mwk::service::SettingsOperations settings_ops;
  settings_ops.consent_wanted = consent_wanted;
  settings_ops.clear_consent_wanted = [&recognition] {
    if (recognition.loaded()) recognition.service().clear_consent_wanted();
  };
  mwk::service::register_settings_routes(http, context, settings_ops);
  auto open_in_system = [](const std::string& target) { mwk::service::open_with("xdg-open", target); };
  mwk::recognize::ModelDownload model_download(folders.data_dir() / "models" / "glm-ocr", mwk::recognize::glm_ocr_files(),
                                               model_sources());
  mwk::service::WindowOperations window_ops;
  window_ops.last_lan_activity = [&guard] { return guard.last_lan_activity(); };
  auto site_setting = [](const char* variable, const std::string& from_site) {
    std::string chosen = mwk::trim(mwk::process_env(variable).value_or(""));
    // A non-empty environment value wins. Otherwise the result is MAKER_SITE plus the path, or
    // empty when MAKER_SITE is empty. For example, with MWK_DOWNLOAD_PAGE unset it is MAKER_SITE +
    // "/#download".
    return !chosen.empty() || std::string_view(mwk::MAKER_SITE).empty() ? chosen : mwk::MAKER_SITE + from_site;
  };
  window_ops.download_page = site_setting("MWK_DOWNLOAD_PAGE", "/#download");
  mwk::shell::UpdateCheck update_check(
      config, {site_setting("MWK_UPDATE_URL", mwk::shell::UPDATE_MANIFEST_PATH), window_ops.download_page,
               mwk::recognize::platform_tag(), mwk::APP_VERSION, mwk::recognize::client_header()});
  auto home = mwk::process_env("HOME");
  mwk::shell::MathFonts math_fonts(config, mwk::shell::linux_font_places(home ? fs::path(*home) : fs::path()),
                                   mwk::shell::MATH_FONTS, mwk::shell::font_installed,
                                   [](const fs::path& folder) { mwk::service::open_with("fc-cache", folder.string()); });
  // Without HOME the three font operations stay unset.
  if (home) {
    window_ops.fonts_status = [&math_fonts] { return math_fonts.status(); };
    window_ops.fonts_enable = [&math_fonts] { return math_fonts.enable(); };
    window_ops.fonts_decline = [&math_fonts] { math_fonts.decline(); };
  }
  window_ops.update_view = [&update_check] { return update_check.view(); };
  window_ops.update_check = [&update_check] {
    // A manual check; only its ok flag and error text reach the page.
    auto result = update_check.check_now(/*manual=*/true);
    return nlohmann::json{{"ok", result.ok}, {"error", result.error}};
  };
  window_ops.update_ack = [&update_check](const std::string& version, const std::string& action) {
    // Actions other than shown, dismiss and skip are ignored.
    if (action == "shown") update_check.mark_shown(version);
    else if (action == "dismiss") update_check.dismiss(version);
    else if (action == "skip") update_check.skip(version);
  };
  window_ops.frontmost = [&host_windows] { return host_windows.sticky(); };
  window_ops.usb_status = [&usb] {
    auto status = usb.status();
    return nlohmann::json{{"connected", status.connected}, {"model", status.model}, {"hint", status.hint}};
  };
  window_ops.relay_status = [&relay_status] {
    auto status = relay_status.snapshot();
    return nlohmann::json{{"state", status.state}, {"detail", status.detail}, {"room_masked", status.room_masked},
                          {"since", status.since}};
  };
  window_ops.consent_wanted = consent_wanted;
  // Measured on the main thread when the window opens: the toolkit is not to be asked from others.
  std::atomic<int> screen_width{1440}, screen_height{900};
  // 1440×900 stands until the window opens, and stays for a headless run.
  window_ops.screen_size = [&screen_width, &screen_height] { return std::pair{screen_width.load(), screen_height.load()}; };
  window_ops.place_window = [&open_window](const mwk::service::WindowGeometry& g) {
    if (auto* window = open_window.load()) window->place(g.width, g.height, g.x, g.y);
  };
  // A start that is about to open its window counts as having one: it shows anyway.
  window_ops.show_window = [&open_window, windowed = window.has_value()] {
    auto* open = open_window.load();
    // With an open window, the result is whether show returned 1.
    return open ? open->show() == 1 : windowed;
  };
  // The same way out as a terminate signal: the waiting main thread runs the full shutdown.
  window_ops.quit = [] { kill(getpid(), SIGTERM); };
  // The global hotkeys, with the window: Wayland keeps them from programs.
  mwk::shell::DesktopHotkeyOptions hotkey_options;
  hotkey_options.display = mwk::process_env("DISPLAY").value_or("");
  // Wayland without DISPLAY leaves no X server for hotkeys. Wayland with DISPLAY set means
  // XWayland, where they work only in part.
  if (hotkey_options.display.empty() && mwk::process_env("WAYLAND_DISPLAY")) {
    hotkey_options.unavailable_reason = "Wayland 桌面不让程序注册全局热键";
  } else if (mwk::process_env("WAYLAND_DISPLAY")) {
    // Through XWayland: the X server sees keys only while one of its own windows is in front.
    hotkey_options.note = "Wayland 桌面下，快捷键只在 WPS 等 X11 程序在前面时有效";
  }
  std::error_code no_link;
  // The program path is read once here. If the link can't be read, read_symlink leaves the path
  // empty.
  hotkey_options.run_snipper = [program = fs::read_symlink("/proc/self/exe", no_link)] {
    return mwk::shell::run_program_snipper(program);
  };
  hotkey_options.run_in_page = [&open_window](const std::string& script) {
    auto* window = open_window.load();
    if (!window) return;
    auto eval = window->eval;
    mwk::start_daemon_thread("window-js", [eval, script] { eval(script.c_str()); });
  };
  hotkey_options.consent_wanted = consent_wanted;
  hotkey_options.show_window = [&open_window] {
    // A missing window or a failed show is only logged at debug level.
    if (auto* open = open_window.load(); !open || open->show() != 1) mwk::log::get("mwk.app")->debug("显示窗口失败");
  };
  mwk::shell::DesktopHotkeys hotkeys(hotkey_options);
  window_ops.hotkeys = [&hotkeys] { return hotkeys.state(); };
  window_ops.open_in_system = open_in_system;
  window_ops.local_runtime_present = [&folders] {
    return mwk::recognize::linux_server_program(folders, mwk::process_env).has_value();
  };
  window_ops.model_download = &model_download;
  mwk::service::WindowRoutes window_routes(context, window_ops);
  window_routes.register_routes(http);
  mwk::service::DiagnosticsFacts diagnostics;
  // Opens the folder that holds the diagnostics package, not the package itself.
  diagnostics.reveal = [open_in_system](const fs::path& package) { open_in_system(package.parent_path().string()); };
  diagnostics.usb_status = window_ops.usb_status;
  diagnostics.relay_status = window_ops.relay_status;
  mwk::service::register_diag_routes(http, context, diagnostics);
  mwk::service::SlideOperations slide_ops;
  // In seconds, like the other timeouts handed to the worker here.
  constexpr double SNAPSHOT_TIMEOUT = 10.0;
  slide_ops.try_snapshot = [&slide_view, &worker]() -> std::optional<nlohmann::json> {
    // While other office work runs, the tablet gets the cached state marked stale instead.
    if (!worker.busy()) {
      // When the worker is idle and the view holds a recent snapshot, that snapshot is returned
      // without queuing. Otherwise a fresh one is queued, and an empty try_call result passes
      // straight back.
      if (auto shared = slide_view.recent_snapshot()) return shared;
    }
    return worker.try_call("ppt_snapshot", [&slide_view] { return slide_view.snapshot(); }, SNAPSHOT_TIMEOUT);
  };
  slide_ops.cached_state = [&slide_view] { return slide_view.cached_state(); };
  slide_ops.wait_for_change = [&slide_view](double seconds) { slide_view.wait_for_reported_change(seconds); };
  slide_ops.image = [&slide_view] { return slide_view.image(); };
  slide_ops.locate = [&slide_view, &worker](double x, double y) {
    return worker.call("ppt_locate", [&slide_view, x, y] { return slide_view.locate(x, y); });
  };
  slide_ops.shapes = [&slide_view, &worker] {
    return worker.call("ppt_shapes", [&slide_view] { return slide_view.shapes(); });
  };
  slide_ops.insert = [&slide_editor, &worker](const std::string& omml, const nlohmann::json& target,
                                              std::optional<double> size) {
    return worker.call("ppt_insert_at", [&slide_editor, omml, target, size] { return slide_editor.insert(omml, target, size); });
  };
  slide_ops.resize = [&slide_editor, &worker](double size) {
    return worker.call("ppt_resize", [&slide_editor, size] { return slide_editor.resize(size); });
  };
  slide_ops.undo = [&slide_editor, &worker] {
    return worker.call("ppt_undo", [&slide_editor] { return slide_editor.undo_last(); });
  };
  slide_ops.move = [&slide_editor, &worker](const nlohmann::json& ids, double dx, double dy, const nlohmann::json& slide,
                                            const nlohmann::json& revision) {
    // The & default captures slide_editor through the outer closure's reference. ids, slide and
    // revision are copied so they outlive the request.
    return worker.call("ppt_move", [&, ids, dx, dy, slide, revision] { return slide_editor.move(ids, dx, dy, slide, revision); });
  };
  slide_ops.remove = [&slide_editor, &worker](const nlohmann::json& ids, const nlohmann::json& slide,
                                              const nlohmann::json& revision) {
    return worker.call("ppt_delete", [&, ids, slide, revision] { return slide_editor.remove(ids, slide, revision); });
  };
  slide_ops.go_to = [&slide_editor, &worker](std::int64_t delta) {
    return worker.call("ppt_goto", [&slide_editor, delta] { return slide_editor.go_to(delta); });
  };
  slide_ops.insert_picture = [&slide_editor, &worker](const std::string& photo, const nlohmann::json& target) {
    return worker.call("ppt_insert_picture", [&slide_editor, photo, target] { return slide_editor.insert_picture(photo, target); });
  };
  mwk::service::register_slide_routes(http, slide_ops, formula_routes, formula_ops);
  // Photo formulas: image work on the request thread, each batch insertion one office task.
  mwk::service::PhotoOperations photo_ops;
  photo_ops.insert_ppt = [&slide_editor, &worker](const std::vector<std::string>& ommls, const std::string& layout,
                                                  const std::vector<mwk::photo::Box>& boxes, double photo_aspect) {
    return worker.call("ppt_insert_batch", [&slide_editor, ommls, layout, boxes, photo_aspect] {
      return slide_editor.insert_ppt(ommls, layout, boxes, photo_aspect, std::nullopt);
    });
  };
  photo_ops.insert_word = [&word, &worker](const std::vector<std::string>& ommls) {
    return worker.call("insert_word_batch", [&word, ommls] { return word.insert_word(ommls); });
  };
  // Photos and slides share one picture-insert operation.
  photo_ops.insert_picture = slide_ops.insert_picture;
  mwk::service::register_photo_routes(http, context, photo_ops, formula_routes, formula_ops, engine_memo);

  // The writer window's live picture: captured on the request thread, never through the worker.
  bool wayland_session = mwk::process_env("WAYLAND_DISPLAY").has_value() ||
                         mwk::process_env("XDG_SESSION_TYPE") == std::optional<std::string>("wayland");
  mwk::mirror::WordMirror word_mirror(
      std::make_unique<mwk::mirror::X11WindowSystem>(mwk::process_env("DISPLAY").value_or(""), wayland_session));
  // A worker reset also drops the mirror's cache.
  worker.register_reset("mirror", [&word_mirror] { word_mirror.abandon_cache(); });
  mwk::service::MirrorOperations mirror_ops;
  mirror_ops.frame = [&word_mirror](int max_width, const std::string& since) {
    auto shot = word_mirror.frame_jpeg(max_width, mwk::mirror::FRAME_QUALITY, since);
    // A shot without window state gets an empty title.
    mwk::service::MirrorFrame frame{shot.ok, shot.changed, shot.hash, shot.state ? shot.state->title : "",
                                    std::move(shot.data), shot.error};
    return frame;
  };
  mirror_ops.capture_probe = [&word_mirror] { return word_mirror.probe(); };
  mirror_ops.locator_probe = [&locator, &worker] {
    return worker.call("mirror_probe", [&locator] { return locator.probe(); });
  };
  // Taps on the picture are placed in the window the picture shows.
  locator.set_mirrored_window([&word_mirror] {
    mwk::writer::MirrorLookup look;
    look.watching = word_mirror.can_watch_windows();
    // Windows are searched only when the mirror can watch them. A writer window whose state can't
    // be read leaves look.window unset.
    const auto window = look.watching ? word_mirror.find_writer_window() : std::nullopt;
    if (const auto state = window ? word_mirror.window_state(*window) : std::nullopt) {
      look.window = mwk::writer::MirroredWindow{state->left,      state->top,       state->width,
                                                state->height,    state->minimized, state->title};
    }
    return look;
  });
  mwk::service::register_mirror_routes(http, mirror_ops);
  mwk::service::DocOperations doc_ops;
  mwk::app::wire_doc_operations(doc_ops, doc_model, locator, writer_view, worker);
  mwk::service::register_doc_routes(http, doc_ops, formula_routes, formula_ops);
  // Logs the count and the space-separated paths that http reports as unhandled; nothing is logged
  // when the list is empty.
  if (auto unhandled = http.unhandled_routes(); !unhandled.empty()) {
    std::string list;
    for (const auto& path : unhandled) list += (list.empty() ? "" : " ") + path;
    app->info("这个版本还没有处理的路由（{} 条）：{}", unhandled.size(), list);
  }

  // Background parts started once the service answers, stopped in reverse at shutdown.
  std::vector<mwk::service::BackgroundPart> background = {
      {"add-in channel", [&bridge](int port) { bridge.start_ws(port); }, nullptr},
      {"relay", [&relay](int port) { relay.start(port); }, [&relay] { relay.stop(); }},
      {"USB link", [&usb](int port) { usb.start(port); }, [&usb] { usb.stop(); }},
      {"update check", [&update_check](int) { update_check.start(); }, [&update_check] { update_check.stop(); }},
  };

  folders.temp_dir();
  // The count of removed stale files is logged only when it is not zero.
  auto removed = mwk::cleanup_stale_temp(folders.system_temp());
  if (!removed.empty()) app->info("清扫了 {} 个上次残留的临时文件", removed.size());

  // Whether this is a new install is read before the pair token is ensured. The defaults then use
  // the local engine when a local server is usable, and NEW_INSTALL_ENGINE otherwise.
  bool first_run = config.is_new_install();
  config.ensure_pair_token();
  if (first_run) config.apply_new_install_defaults(local_reason().empty() ? "local" : mwk::NEW_INSTALL_ENGINE);

  // The previous run's stored port is waited on, with port_is_free as the test, before the server
  // starts.
  mwk::service::wait_for_last_port(config.load()["last_port"], mwk::service::port_is_free);
  int port = mwk::service::start_server(http, config);
  // From here on the guard's port function sees the real port.
  context.port = port;
  // If the service is not ready within READY_TIMEOUT seconds, start fails through main's catch
  // with exit status 1.
  if (!mwk::service::wait_ready(port)) {
    throw std::runtime_error("本机服务没有在 " + std::to_string(static_cast<int>(mwk::service::READY_TIMEOUT)) +
                             " 秒内就绪（端口 " + std::to_string(port) + "）");
  }
  app->info("{} v{}（Linux）已就绪：http://127.0.0.1:{}", mwk::APP_NAME, mwk::service::APP_VERSION, port);
  std::printf("Mathwick（Linux）已就绪：http://127.0.0.1:%d\n", port);
  std::fflush(stdout);
  // Started from the applications menu there is no console: what the toolkits and libraries
  // print from here on goes into the log. The ready line above stays on the real output for the
  // launcher or script that waits for it.
  mwk::log::capture_stdio();

  // Parts without a start are passed over. A start that throws is logged, and the rest still
  // start.
  for (auto& part : background) {
    if (!part.start) continue;
    try {
      part.start(port);
    } catch (const std::exception& e) {
      app->warn("启动{}失败：{}", part.name, e.what());
    }
  }

  // A non-empty result from install means the manifest changed. The hint gets, as a flag, whether
  // one of the suite's processes is already running.
  if (!mwk::wps_bridge::install(port, mwk::wps_bridge::this_system()).empty()) {
    app->info("WPS 加载项清单有更新：WPS 要完全退出再打开一次才会加载");
    addin_hint.set_restart_needed(mwk::wps_bridge::process_running(mwk::wps_bridge::OFFICE_SUITE_PROCESSES));
  }

  if (window) {
    int sw = 1440, sh = 900;
    // A failed screen query keeps 1440×900.
    if (!window->screen_size(&sw, &sh)) sw = 1440, sh = 900;
    screen_width = sw;
    screen_height = sh;
    // The first geometry comes from the stored window mode and the measured screen size.
    auto geometry = mwk::service::window_geometry(config.load()["window_mode"].get<std::string>(), sw, sh);
    std::string url = "http://127.0.0.1:" + std::to_string(port);
    auto icon_dir = folders.resource("resources").string();
    std::string show_label = std::string("显示 ") + mwk::APP_NAME;
    MwkTrayOptions tray{icon_dir.c_str(), "mathwick", show_label.c_str(), "退出"};
    auto window_log = [](int level, const char* line) {
      if (level > 0) {
        mwk::log::get("mwk.window")->warn("{}", line);
      } else {
        mwk::log::get("mwk.window")->info("{}", line);
      }
    };
    MwkWindowOptions options{mwk::APP_NAME, url.c_str(), geometry.width, geometry.height, geometry.x, geometry.y,
                             520, 560, "#f5f7fa", &tray, window_log};
    auto quit = window->quit;
    // The signal thread calls the module's quit, which makes run return here on the main thread.
    // quit is copied so the thread needs nothing else.
    mwk::start_daemon_thread("signal-wait", [stop_signals, quit] {
      wait_for_stop_signal(stop_signals);
      quit();
    });
    // open_window is set just before run and cleared after it, so callbacks on other threads reach
    // the window only while run is in progress.
    open_window = &*window;
    hotkeys.start();
    window->run(&options);
    open_window = nullptr;
  } else {
    wait_for_stop_signal(stop_signals);
  }

  std::vector<mwk::service::ShutdownStep> steps;
  // Background parts stop in reverse of their start order; those without a stop are skipped.
  for (auto it = background.rbegin(); it != background.rend(); ++it) {
    if (it->stop) steps.push_back({it->name, it->stop, "退出时停止{}失败"});
  }
  // The presentation's temporary files are closed through the worker, with an 8-second bound,
  // before the worker itself stops.
  steps.push_back({"演示临时文件", [&ppt, &worker] { worker.call("ppt_shutdown", [&ppt] { ppt.shutdown(); }, 8.0); },
                   "退出时关闭演示临时文件失败：{}"});
  steps.push_back({"Office 调用线程", [&worker] { worker.stop(); }, "退出时停止{}失败"});
  // File cleanup comes after the worker stops, so no queued office task still works on them.
  steps.push_back({"演示临时文件清理", [&ppt] { ppt.cleanup_files(); }, "退出时删除演示临时文件失败：{}"});
  steps.push_back({"WPS 通道", [&bridge] { bridge.release_waiters(); }, "退出时停止{}失败"});
  steps.push_back({"全局热键", [&hotkeys] { hotkeys.stop(); }, "退出时停止{}失败"});
  steps.push_back({"本机服务", [&http] { http.stop(); }, "关闭本机服务失败"});
  // The temporary folder goes last, after the local service has stopped taking requests.
  steps.push_back({"临时文件夹", [&folders] { folders.remove_temp_dir(); }, "清理临时文件夹失败"});
  mwk::service::run_shutdown(steps);
  app->info("已退出");
  // Threads the steps could not wait out (a request still running, a late add-in callback) may
  // still hold objects of this function: end the process here instead of destroying them under
  // those threads. Every log line is already on disk.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  // Runs before everything else, tool commands included.
  mwk::shell::make_xlib_thread_safe();
  std::vector<std::string> args(argv + 1, argv + argc);
  auto folders = make_folders();
  if (!args.empty()) {
    // A tool name is recognized only as the first argument; the remaining arguments go to the tool
    // unchecked.
    if (auto it = tools().find(args[0]); it != tools().end()) {
      return it->second(std::vector<std::string>(args.begin() + 1, args.end()), folders);
    }
  }
  bool headless = false;
  // --headless is the only option the scan continues past. --snip, --quit, --version and --help
  // each end the run. Any unknown argument exits with status 2.
  for (const auto& arg : args) {
    if (arg == "--headless") {
      headless = true;
    } else if (arg == "--snip") {
      // MWK_SNIP_TIMEOUT: tests only, a shorter wait than the minute a teacher gets.
      auto timeout = std::chrono::seconds(std::atoi(mwk::process_env("MWK_SNIP_TIMEOUT").value_or("60").c_str()));
      if (timeout <= std::chrono::seconds(0) || timeout > std::chrono::seconds(60)) timeout = std::chrono::seconds(60);
      return mwk::shell::run_snipper({mwk::process_env("DISPLAY").value_or(""), timeout,
                                      mwk::process_env("WAYLAND_DISPLAY").has_value()});
    } else if (arg == "--quit") {
      return quit_running_instance(folders);
    } else if (arg == "--version" || arg == "-V") {
      std::cout << mwk::APP_NAME << " " << mwk::APP_VERSION << "\n";
      return 0;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << "用法：mathwick [--headless]\n"
                   "      mathwick --quit                               让正在运行的 Mathwick 退出\n"
                   "      mathwick --snip                               框选屏幕上的一块，放进剪贴板（Ctrl+Alt+空格 用的就是它）\n"
                   "      mathwick --version                            显示版本号\n"
                   "      mathwick recognize IMAGE                      用当前设置识别一张图片，输出 JSON\n"
                   "      mathwick latex2omml [--mathml] [--] [LATEX]   LaTeX 转 OMML（无参数时逐行读标准输入）\n"
                   "      mathwick omml2latex [FILE|-]                  OMML 或 .docx 里的公式转 LaTeX\n"
                   "      mathwick eq2latex 'EQ \\f(1,2)'                 EQ 域代码转 LaTeX\n"
                   "      mathwick docmodel FILE [--pictures DIR]       文字文档在平板上的结构（JSON），可导出图片\n";
      return 0;
    } else {
      std::cerr << "mathwick: 不认识的参数 " << arg << "\n";
      return 2;
    }
  }
  try {
    // A normal run ends the process inside run_service. It returns only when another instance took
    // the show request; exceptions during start land below.
    return run_service(headless, folders);
  } catch (const std::exception& e) {
    // The start failed: say so in the log and on stderr, and end with a failure status.
    mwk::log::get("mwk.crash")->critical("{} 启动失败：{}", mwk::APP_NAME, e.what());
    std::cerr << mwk::APP_NAME << " 启动失败：" << e.what() << "\n";
    return 1;
  }
}
