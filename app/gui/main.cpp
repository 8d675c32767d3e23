// VOXA2Player: the viewer's window over the channel core.
#include <QApplication>
#include <QFont>
#include <QString>
#include <QTimer>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>

#include "app/allocator_arenas.h"
#include "app/gui/main_window.h"
#include "media/pulse_wave_output.h"

#ifndef VOXA_P2P_INIT_STRING
#define VOXA_P2P_INIT_STRING ""
#endif

namespace {

constexpr const char* kUsage =
    "Usage: VOXA2Player [--settings FOLDER] [--init-string TEXT] [--start-all]\n"
    "  --settings FOLDER    keep the four slots' settings in FOLDER instead of the user's own store\n"
    "  --init-string TEXT   the transport's initialisation string (default: the built-in one)\n"
    "  --start-all          press \"Start all\" once the window is up\n";

std::atomic<bool> stopSignal{false};

extern "C" void onStopSignal(int) { stopSignal.store(true); }

struct Arguments {
  std::string settingsFolder;
  std::string initString = VOXA_P2P_INIT_STRING;
  bool help = false;
  bool startAll = false;
  std::string error;
};

Arguments parseArguments(const QStringList& args) {
  Arguments parsed;
  for (int i = 1; i < args.size(); ++i) {
    const QString& arg = args[i];
    const bool hasValue = i + 1 < args.size();
    if (arg == "--help" || arg == "-h") {
      parsed.help = true;
    } else if (arg == "--start-all") {
      parsed.startAll = true;
    } else if (arg == "--settings" && hasValue) {
      parsed.settingsFolder = args[++i].toStdString();
    } else if (arg == "--init-string" && hasValue) {
      parsed.initString = args[++i].toStdString();
    } else {
      parsed.error = "unknown or incomplete option: " + arg.toStdString();
      break;
    }
  }
  return parsed;
}

// The application object: the window runs until it is closed, then the program ends.
class PlayerApplication {
 public:
  int run(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("VOXA2Player");
    // The window's face; where it is missing the system's CJK-capable default stands in.
    QFont::insertSubstitutions("SimSun", {"Noto Sans CJK SC", "Noto Sans CJK", "WenQuanYi Micro Hei",
                                          "WenQuanYi Zen Hei", "Droid Sans Fallback"});
    QApplication::setFont(QFont("SimSun", 9));
    const Arguments args = parseArguments(QApplication::arguments());
    if (!args.error.empty()) {
      std::fprintf(stderr, "VOXA2Player: %s\n%s", args.error.c_str(), kUsage);
      return 2;
    }
    if (args.help) {
      std::printf("%s", kUsage);
      return 0;
    }
    // The cameras' sound on the user's sound server; without one the viewer runs silent.
    voxa::media::PulseWaveOutput sound;
    voxa::gui::MainWindowOptions options;
    options.soundOutput = &sound;
    if (!args.settingsFolder.empty()) options.settings = voxa::settings::SettingsStore(args.settingsFolder);
    options.initString = args.initString;
    voxa::gui::MainWindow window(std::move(options));
    window.show();
    if (args.startAll) QTimer::singleShot(0, &window, [&window] { window.player().startAll(); });
    // SIGINT and SIGTERM close the window like its close button, so the sessions end in order.
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
    QTimer signalWatch;
    QObject::connect(&signalWatch, &QTimer::timeout, &window, [&window] {
      if (stopSignal.load()) window.close();
    });
    signalWatch.start(100);
    return QApplication::exec();
  }
};

}  // namespace

int main(int argc, char** argv) {
  voxa::app::limitAllocatorArenas();
  return PlayerApplication().run(argc, argv);
}
