#include "progress_copy.h"

#include <filesystem>
#include <memory>
#include <ostream>
#include <system_error>

namespace progress_copy {

namespace fs = std::filesystem;

namespace {

constexpr int kBarWidth = 30;
constexpr std::size_t kNameWidth = 32;

void count(const fs::file_status& status, std::uint64_t size, Totals& totals) {
  if (fs::is_directory(status)) return;
  ++totals.files;
  if (fs::is_regular_file(status)) totals.bytes += size;
}

std::uint64_t sizeOf(const fs::path& path, const fs::file_status& status) {
  if (!fs::is_regular_file(status)) return 0;
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

// The last component of `path`, cut to the name column.
std::string displayName(const std::string& path) {
  std::string name = fs::path(path).filename().string();
  if (name.size() > kNameWidth) name = name.substr(0, kNameWidth - 3) + "...";
  return name;
}

}  // namespace

Totals measureTree(const std::string& root) {
  Totals totals;
  std::error_code ec;
  const fs::file_status rootStatus = fs::symlink_status(root, ec);
  if (ec) return totals;
  if (!fs::is_directory(rootStatus)) {
    count(rootStatus, sizeOf(root, rootStatus), totals);
    return totals;
  }
  // Links to directories are not entered: the copier copies them as links.
  for (auto it = fs::recursive_directory_iterator(
           root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code statusError;
    const fs::file_status status = it->symlink_status(statusError);
    if (!statusError) count(status, sizeOf(it->path(), status), totals);
  }
  return totals;
}

ProgressBar::ProgressBar(Totals totals, std::ostream& out) : totals_(totals), out_(out) {}

void ProgressBar::didEnterDirectory(const std::string& path) {
  current_ = displayName(path) + "/";
  draw();
}

void ProgressBar::copyWillStartForFile(const std::string& path, std::uint64_t) {
  // The size is stat's, a link followed; what the bar counts is the data
  // the copier reports, so the size is not needed here.
  current_ = displayName(path);
  currentCopied_ = 0;
  draw();
}

void ProgressBar::onProgress(std::uint64_t bytesCopied) {
  currentCopied_ = bytesCopied;  // of the current file, so far
  draw();
}

void ProgressBar::copyDidFinishForFile(const std::string&) {
  ++filesDone_;
  bytesOfFinishedFiles_ += currentCopied_;
  currentCopied_ = 0;
  draw();
}

void ProgressBar::finish() {
  current_.clear();
  draw();
  out_ << '\n' << std::flush;
}

void ProgressBar::draw() {
  // By bytes when there are any, else by items. The totals come from a walk
  // made before the copy, so the tree may have changed: never past 100%.
  double fraction = 1.0;
  if (totals_.bytes > 0)
    fraction = static_cast<double>(bytesDone()) / static_cast<double>(totals_.bytes);
  else if (totals_.files > 0)
    fraction = static_cast<double>(filesDone_) / static_cast<double>(totals_.files);
  if (fraction > 1.0) fraction = 1.0;

  const int filled = static_cast<int>(fraction * kBarWidth);
  const int percent = static_cast<int>(fraction * 100);
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(kBarWidth - filled), '.');
  std::string name = current_;
  name.resize(kNameWidth, ' ');  // a fixed width overwrites the longer name before

  out_ << "\r[" << bar << "] ";
  out_.width(3);
  out_ << percent << "%  " << filesDone_ << '/' << totals_.files << " files  " << name
       << std::flush;
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() != 2) {
    err << "usage: progress_copy SOURCE DESTINATION\n";
    return 2;
  }
  const std::string& source = args[0];
  const std::string& destination = args[1];

  // The copier owns its delegate; keep a hold of our own to read the totals.
  auto bar = std::make_shared<ProgressBar>(measureTree(source), out);
  package_copy::PackageCopy copier;
  copier.setDelegate(bar);

  // The slot is emptied first: success is an empty slot afterwards.
  package_copy::ErrorSlot error;
  copier.copyFromPath(source, destination, error);
  bar->finish();

  if (error) {
    err << "progress_copy: copying " << source << " to " << destination
        << " failed: " << error->description << " (error " << error->code << ")\n";
    return 1;
  }
  out << "copied " << bar->filesDone() << " files, " << bar->bytesDone() << " bytes\n";
  return 0;
}

}  // namespace progress_copy
