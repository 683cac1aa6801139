// The process entry: one executable is the app, its setup program, its uninstaller and the
// installer of its own updates; the command line and where it runs from choose the mode.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/text.h"
#include "base/timeline.h"
#include "bundle/embedded.h"
#include "config/config.h"
#include "desktop/gtk/gtk_app.h"
#include "desktop/gtk/message_box.h"
#include "desktop/linux/rendering.h"
#include "desktop/linux/single_instance.h"
#include "desktop/linux/xdg.h"
#include "setup/install.h"
#include "shell/application.h"
#include "shell/entry.h"
#include "shell/prefs.h"
#include "shell/quit.h"
#include "shell/setup_mode.h"
#include "shell/splash.h"
#include "shell/startup.h"
#include "system/posix/posix_system.h"
#include "tv/link.h"

namespace {

using namespace vorna;

// The local origin's assets, from the bundle in the executable.
Result<desktop::Asset> serve_asset(std::string_view path) {
  auto r = bundle::serve(path);
  if (!r) return fail(r.error());
  return desktop::Asset{std::move(r->content_type), std::move(r->body), std::move(r->csp)};
}

// The system seam, scoped as the environment says (tests that share the machine give
// VORNA_ONLY_DESCENDANTS_OF); a value that is no process id is reported and leaves the scope at
// this user's processes.
system::PosixSystem::Options system_options() {
  auto options =
      system::PosixSystem::options_from(text::env(system::PosixSystem::kOnlyDescendantsOfVariable));
  if (options) return *options;
  std::cerr << options.error() << "; this user's processes are seen\n";
  return {};
}

std::string icon_png() {
  auto r = bundle::serve("/icon.png");
  return r && r->key == "/icon.png" ? r->body : std::string();
}

constexpr const char* kSetupCaption = "VORNA Setup";

// The setup window in `mode`, in an app of its own.
int run_setup_window(system::System& system, shell::SetupMode mode,
                     const std::vector<std::string>& args, std::string cannot_uninstall) {
  const std::string cannot_open = "VORNA Setup could not open its window: ";
  auto work = setup::work_folder();
  if (!work) {
    desktop::gtk::message_box(kSetupCaption, cannot_open + work.error(),
                              desktop::gtk::MessageKind::Error);
    return 1;
  }
  // The web engine is a dependency of this package, so the runtime step has nothing to install.
  desktop::GtkApp::Options options;
  options.app_id = config::identifier() + ".setup";
  options.app_name = kSetupCaption;
  options.app_version = std::string(config::kVersion);
  options.assets = serve_asset;
  options.icon_png = icon_png();
  options.data_directory = vorna::fs::join(*work, "profile");
  options.automation = std::find(args.begin(), args.end(), "--automation") != args.end();
  auto app = desktop::GtkApp::create(std::move(options));
  if (!app) {
    desktop::gtk::message_box(kSetupCaption, cannot_open + app.error(),
                              desktop::gtk::MessageKind::Error);
    return 1;
  }
  desktop::GtkApp& gtk = **app;
  shell::SetupProgram program(gtk, system, mode, setup::kOwnProgram, icon_png(),
                              std::move(cannot_uninstall));
  gtk.set_command_names(program.names());
  gtk.set_command_handler([&](const desktop::Invocation& call, desktop::Reply reply)
                              REQUIRES(kLoop) { program.handle(call, reply); });
  gtk.set_window_event_handler([&](const std::string&, desktop::WindowEvent& event) {
    if (event.kind == desktop::WindowEventKind::Destroyed) gtk.exit(0);
  });
  if (auto made = gtk.create_window(shell::setup_window_options()); !made) {
    desktop::gtk::message_box(kSetupCaption, cannot_open + made.error(),
                              desktop::gtk::MessageKind::Error);
    return 1;
  }
  return gtk.run();
}

// The setup window in `mode`; the uninstaller first moves out of the folder it is to remove.
// Closing the window, Cancel or a launch ends the program with 0. What it leaves in its work
// folders (web data, a relocated or moved-away copy) goes when it ends.
int run_setup(shell::SetupMode mode, const std::vector<std::string>& args) {
  system::PosixSystem system(system_options());
  std::string cannot_uninstall;
  if (mode == shell::SetupMode::Uninstall) {
    auto start = setup::relocate_uninstaller(system, shell::running_exe_path());
    if (start && *start == setup::UninstallStart::Relocated) return 0;  // the copy carries on
    if (!start) cannot_uninstall = start.error();
  }
  const int code = run_setup_window(system, mode, args, std::move(cannot_uninstall));
  setup::remove_work_folders();
  return code;
}

// The quiet install that finishes an update (or an unattended one): no window, one box when it
// fails, always 0.
int run_silent_install() {
  system::PosixSystem system(system_options());
  Status done = setup::install(setup::kOwnProgram, icon_png());
  if (done) done = setup::launch_after_setup(system);
  if (!done)
    desktop::gtk::message_box(kSetupCaption,
                              "VORNA could not finish updating (" + done.error() +
                                  "). Start VORNA again from the Start Menu; if it will not "
                                  "start, run VORNA Setup.",
                              desktop::gtk::MessageKind::Error);
  return 0;
}

std::string current_dir() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

int run_application(const std::vector<std::string>& args) {
  // The single-instance guard comes first: a second start hands over before anything else.
  std::unique_ptr<desktop::SingleInstance> instance;
  auto socket = desktop::SingleInstance::socket_path_for(config::identifier(), shell::config_dir());
  auto guard = socket ? desktop::SingleInstance::acquire(*socket, args, current_dir())
                      : Result<std::unique_ptr<desktop::SingleInstance>>(fail(socket.error()));
  if (!guard) {
    std::cerr << "single instance: " << guard.error() << "; running on its own\n";
  } else if (!*guard) {
    return 0;  // the running instance has the arguments
  } else {
    instance = std::move(*guard);
  }
  timeline::mark("single-instance guard");
  bool automation = std::find(args.begin(), args.end(), "--automation") != args.end();
  desktop::GtkApp::Options options;
  options.app_id = config::identifier();
  options.app_name = std::string(config::kProductName);
  options.app_version = std::string(config::kVersion);
  options.window_state_path = vorna::fs::join(shell::config_dir(), ".window-state.json");
  options.window_state_kept = config::keeps_window_state;
  options.assets = serve_asset;
  const std::string icon = icon_png();  // the windows', the tray's and the desktop entries' icon
  options.icon_png = icon;
  options.automation = automation;
  options.automation_first = shell::main_window_options().label;  // the driver drives the terminal
  // Without accelerated compositing the terminal draws while its window is hidden, so it is
  // there, drawn, when the splash ends.
  if (!desktop::compositing_accelerated())
    options.render_hidden = {shell::main_window_options().label};
  auto app = desktop::GtkApp::create(std::move(options));
  if (!app) {
    std::cerr << shell::kRunFailure << ": " << app.error() << "\n";
    return 1;
  }
  desktop::GtkApp& gtk = **app;
  timeline::mark("GtkApp created");
  std::string exe = shell::running_exe_path();
  desktop::XdgAutostart autostart(config::identifier(), exe, std::string(config::kProductName),
                                  icon);
  desktop::XdgDeepLinks deep_links(gtk, std::string(config::kDeepLinkScheme), config::identifier(),
                                   exe, args, icon);
  timeline::mark("registrars (launch at login, deep links)");
  system::PosixSystem system(system_options());

  shell::Application application(
      {gtk, RealClock::instance(), args, autostart, deep_links, icon, &system});
  application.start();
  if (instance) {
    // Second starts reach the loop: their links go to the deep-link registrar, then the app
    // comes to the front.
    instance->serve([&](std::vector<std::string> second_args, std::string) {
      gtk.post([&, second_args = std::move(second_args)]()
                   REQUIRES(kLoop) { application.second_start(second_args); });
    });
  }
  int code = gtk.run();
  instance.reset();  // no second start may reach a loop that has ended
  // Commands still running end (their waits observe the stop) and every thread that uses the
  // application is joined before anything it uses goes.
  application.shutdown();
  if (auto failed = application.relaunch_if_asked())
    desktop::gtk::message_box(shell::kRelaunchCaption, *failed, desktop::gtk::MessageKind::Error);
  return application.failed() ? 1 : code;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (timeline::wanted(args)) timeline::enable();
  shell::apply_browser_args();
  desktop::choose_rendering();  // before any thread or the web engine reads the environment
  if (int status = shell::build_on_large_stack([] {
        (void)config::capabilities();
        (void)config::csp();
        if (auto& b = bundle::embedded(); !b)
          throw std::runtime_error("the embedded bundle: " + b.error());
      }))
    return status;
  timeline::mark("configuration thread done");
  bool installed = shell::is_installed_copy(shell::running_exe_path(), shell::installed_exe_path());
  switch (shell::choose_run_mode(args, installed)) {
    case shell::RunMode::Uninstall:
      return run_setup(shell::SetupMode::Uninstall, args);
    case shell::RunMode::SilentInstall:
      return run_silent_install();
    case shell::RunMode::Setup:
      return run_setup(shell::SetupMode::Install, args);
    case shell::RunMode::Application:
      break;
  }
  return run_application(args);
}
