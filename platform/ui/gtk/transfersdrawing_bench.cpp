// Drawing a transfers window of 1,000 file rows with gtk while a second of progress updates
// arrives: each update moves every row's progress, as the transfers window redraws its rows, and
// is drawn through the presenter to the screen. Prints the milliseconds per update against a frame
// (16.7 ms at 60 frames a second). Needs a display: `xvfb-run -a transfersdrawing_bench [rows]
// [updates]`.
#include <gtkmm.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "platform/ui/core/application.h"
#include "platform/ui/core/node.h"
#include "platform/ui/core/table.h"
#include "platform/ui/core/window.h"
#include "platform/ui/gtk/gtkpresenter.h"

namespace kpui = kiv::platform::ui;

namespace {

// One file row as the transfers window writes it: type icon, name, size, time left and the pie.
kpui::Node fileRow(int row, int progress) {
  kpui::Node cell(kpui::kind::kHStack, row % 2 ? "uploadCell" : "downloadCell");
  cell.prop("sizeLeadingToColumn", "328");
  cell.child(kpui::Node(kpui::kind::kImage, "fileIcon").prop("image", row % 3 ? "icon.text" : "icon.image"));
  cell.child(kpui::label("filename", "report-" + std::to_string(row) + (row % 3 ? ".txt" : ".png")));
  cell.child(kpui::label("sizeTextField", std::to_string(progress) + " KB of 100 KB"));
  cell.child(kpui::label("progressTextField", std::to_string(100 - progress) + " seconds remaining"));
  cell.child(kpui::Node(kpui::kind::kProgressRing, "progressIndicator")
                 .prop("style", "pie")
                 .prop("value", std::to_string(progress))
                 .prop("maxValue", "100"));
  return cell;
}

// The rows of the uploads table as the transfers window gives them, through the table as it does:
// 24 points each, 480 of them visible.
class Rows : public kpui::TableDataSource {
 public:
  explicit Rows(int rows) : rows_(rows) {}
  int numberOfRows() override { return rows_; }
  kpui::Node viewForRow(int row) override { return fileRow(row, (row + update) % 100); }
  double heightOfRow(int) override { return 24; }
  int update = 0;

 private:
  int rows_;
};

kpui::Node transfers(const kpui::Table& table, const Rows& rows) {
  return kpui::Node(kpui::kind::kVStack, "TransfersView")
      .child(kpui::label("groupTitle", "Uploads (" + std::to_string(rows.update) + " of " +
                                           std::to_string(table.numberOfRows()) + ")"))
      .child(table.node());
}

// The processor time this program has used: on a busy machine, what the drawing itself costs.
double cpuMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Runs the toolkit until it has nothing left to do: the window laid out and painted.
void drawAll() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  if (auto display = Gdk::Display::get_default()) {
    display->sync();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int updates = argc > 2 ? std::atoi(argv[2]) : 30;  // a second of them
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "transfersdrawing_bench: no display (run it under xvfb-run -a)\n");
    return 77;
  }
  Gtk::Main::init_gtkmm_internals();
  auto& app = kpui::Application::shared();
  kiv::platform::ui::gtk::Presenter presenter;
  auto source = std::make_shared<Rows>(rows);
  auto table = kpui::Table::create("TransfersUploadsTable");
  table->setDataSource(source);
  table->setVisibleHeight(480);
  table->reloadData();
  auto window = kpui::Window::create("TransfersWindow");
  window->setTitle("Transfers");
  window->setContentSize(560, 600);
  window->setContent([&] { return transfers(*table, *source); });
  window->show();
  presenter.sync();
  drawAll();
  double total = 0;
  double building = 0;
  double slowest = 0;
  double viewing = 0;
  double cpu = 0;
  for (int update = 1; update <= updates; ++update) {
    source->update = update;
    // What the application's own views take to describe the window, apart (not counted in the
    // update): the presenter asks for the same again.
    const auto asked = std::chrono::steady_clock::now();
    const kpui::Node described = [&] {
      const kpui::Table::RowsInViewScope rowsInView;
      return window->content();
    }();
    viewing += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = cpuMilliseconds();
    app.setNeedsDisplay();
    presenter.sync();
    const auto built = std::chrono::steady_clock::now();
    drawAll();
    const auto end = std::chrono::steady_clock::now();
    cpu += cpuMilliseconds() - cpuStart;
    const double ms = std::chrono::duration<double, std::milli>(end - start).count();
    building += std::chrono::duration<double, std::milli>(built - start).count();
    total += ms;
    slowest = std::max(slowest, ms);
  }
  std::printf(
      "transfers window, %d rows, %d updates: %.1f ms per update (%.1f ms building the widgets, of which "
      "%.1f ms the views describing the window, the rest laying out and painting; %.1f ms of this "
      "program's processor time; slowest %.1f ms; a frame is 16.7 ms)\n",
      rows, updates, total / updates, building / updates, viewing / updates, cpu / updates, slowest);
  window->close();
  return 0;
}
