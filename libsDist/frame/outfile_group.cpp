// Result files completed together: a group's members renamed over their
// final names at its commit, under one Hold of the stopping signals.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "frame/outfile_inner.h"
#include "frame/runtime.h"
#include "frame/signals.h"

namespace outfile {

using detail::folder_of;
using detail::folder_sync_error;
using detail::open_folder;
using detail::target_error;

namespace {

// "a", "b" and "c" (names in double quotes).
std::string name_list(const std::vector<std::string>& names) {
  std::string s;
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k > 0) s += k + 1 == names.size() ? " and " : ", ";
    s += "\"" + names[k] + "\"";
  }
  return s;
}

}  // namespace

Group::Group(Order order) : outer_(state().group), order_(order) { state().group = this; }

Group::~Group() { discard(); }

void Group::take(Member m) { members_.push_back(std::move(m)); }

std::vector<std::string> Group::pending() const {
  std::vector<std::string> v;
  for (const Member& m : members_) v.push_back(m.name);
  return v;
}

void Group::leave() noexcept {
  if (!open_) return;
  open_ = false;
  // Groups end in the reverse order of their making as a rule; one that
  // ends out of turn is taken out of the chain where it is.
  for (Group** p = &state().group; *p; p = &(*p)->outer_)
    if (*p == this) {
      *p = outer_;
      break;
    }
  outer_ = nullptr;
}

void Group::discard() noexcept {
  leave();
  // Each temporary is removed, and taken off the signal handler's list,
  // as its TempFile goes.
  std::vector<Member> gone = std::move(members_);
  members_.clear();
  for (Member& m : gone)
    m.temp.remove();
}

void Group::remove_earlier(const std::string& name) { removals_.push_back(name); }

void Group::commit() {
  leave();
  std::vector<Member> m = std::move(members_);
  members_.clear();
  std::vector<std::string> removals = std::move(removals_);
  removals_.clear();
  if (m.empty() && removals.empty()) return;
  // The folders of the members and of the removals, each once.
  struct Folder {
    int fd = -1;
    int err = 0;            // of its first failed sync
    bool dirty = false;     // a rename or a removal in it not yet synced
    bool used = false;      // a rename or a removal made in it
    std::string name;       // the first member or removal in it
  };
  std::vector<std::string> names;
  std::vector<Folder> folders;
  auto folder_index = [&names, &folders](const std::string& path, const std::string& first) {
    const std::string f = folder_of(path);
    const auto it = std::find(names.begin(), names.end(), f);
    if (it != names.end()) return static_cast<std::size_t>(it - names.begin());
    names.push_back(f);
    folders.push_back({});
    folders.back().name = first;
    return folders.size() - 1;
  };
  std::vector<std::size_t> folder_of_member(m.size()), folder_of_removal(removals.size());
  for (std::size_t k = 0; k < m.size(); ++k) folder_of_member[k] = folder_index(m[k].target, m[k].name);
  for (std::size_t k = 0; k < removals.size(); ++k) folder_of_removal[k] = folder_index(removals[k], removals[k]);
  // Before any rename: every final name and folder checked, and every
  // folder opened for its sync (the open allocates nothing under the Hold,
  // where a handler may have stopped another thread inside the allocator).
  // A failure here leaves the whole earlier set: the temporaries are
  // removed and the run stops naming the file.
  auto refuse = [&](const char* what, const std::string& name, int err, const std::string& why) {
    for (Folder& d : folders)
      if (d.fd >= 0) ::close(d.fd);
    std::vector<std::string> all;
    for (Member& x : m) {
      all.push_back(x.name);
      x.temp.remove();
    }
    std::string text = what + name + ": " + std::strerror(err) + why;
    if (!all.empty())
      text += "; no file completed with it was renamed: " + name_list(all) +
              (all.size() == 1 ? " is as it was" : " are as they were");
    runtime::stop_text(text);
  };
  for (const Member& x : m)
    if (const int e = target_error(x.target)) refuse(" error writing file ", x.name, e, "");
  for (std::size_t k = 0; k < m.size(); ++k) {
    Folder& d = folders[folder_of_member[k]];
    if (d.fd < 0) d.fd = open_folder(names[folder_of_member[k]]);
    if (d.fd < 0)
      refuse(" error writing file ", m[k].name, errno, " (its folder could not be opened to put the renames on disk)");
  }
  for (std::size_t k = 0; k < removals.size(); ++k) {
    Folder& d = folders[folder_of_removal[k]];
    if (d.fd < 0) d.fd = open_folder(names[folder_of_removal[k]]);
    if (d.fd < 0)
      refuse(" cannot remove the earlier file ", removals[k], errno, " (its folder could not be opened to put the removal on disk)");
  }
  int (*const rename_file)(const char*, const char*) = state().rename_file;
  int (*const sync_folder)(int) = state().sync_folder;
  // Each folder with a rename or a removal not yet synced, synced (a file
  // system that cannot sync folders says EINVAL: nothing more to be done
  // there).
  auto sync_dirty = [&folders, sync_folder] {
    for (Folder& d : folders) {
      if (!d.dirty) continue;
      d.dirty = false;
      if (sync_folder(d.fd) != 0 && d.err == 0) d.err = folder_sync_error(errno);
    }
  };
  // The renames, one after another, the removals of earlier files and the
  // folders' syncs, under a signals::Hold: a stopping signal that comes
  // meanwhile (on this thread or any other) is not blocked, but its stop
  // waits for the Hold to close, so that it is carried out once the
  // renames are on disk. The names are the members' own, and each
  // temporary stays on the handler's list until after the Hold (a listed
  // name that was renamed meanwhile is no longer there to be removed,
  // which the handler passes over). In a kept order the first rename is on
  // disk before any other is made, and every other before the last. A
  // removal takes only a plain file or a link (remove_earlier's rule), and
  // none is made once a rename failed.
  const std::size_t n = m.size();
  const bool in_order = order_ == Order::kept;
  std::size_t renamed = 0;
  int err = 0;
  int removal_err = 0;
  std::size_t removal_failed = 0;
  {
    const signals::Hold hold;
    for (; renamed < n; ++renamed) {
      if (in_order && renamed + 1 == n) sync_dirty();
      if (rename_file(m[renamed].temp.name(), m[renamed].target.c_str()) != 0) {
        err = errno;
        break;
      }
      Folder& d = folders[folder_of_member[renamed]];
      d.dirty = d.used = true;
      if (in_order && renamed == 0) sync_dirty();
    }
    for (std::size_t k = 0; err == 0 && k < removals.size(); ++k) {
      struct stat sb {};
      const char* r = removals[k].c_str();
      if (::lstat(r, &sb) != 0 || !(S_ISREG(sb.st_mode) || S_ISLNK(sb.st_mode))) continue;
      if (::unlink(r) == 0) {
        Folder& d = folders[folder_of_removal[k]];
        d.dirty = d.used = true;
      } else if (errno != ENOENT && removal_err == 0) {
        removal_err = errno;
        removal_failed = k;
      }
    }
    sync_dirty();
  }
  // Off the list: the renamed ones (their old names are gone) and, after a
  // failure, the others with their temporaries.
  for (Member& x : m)
    x.temp.remove();
  int sync_err = 0;
  std::string sync_name;
  for (Folder& d : folders) {
    if (::close(d.fd) != 0 && d.used && d.err == 0) d.err = errno;
    if (d.used && d.err != 0 && sync_err == 0) {
      sync_err = d.err;
      sync_name = d.name;
    }
  }
  if (err != 0) {
    std::vector<std::string> done, kept;
    for (std::size_t k = 0; k < m.size(); ++k) (k < renamed ? done : kept).push_back(m[k].name);
    const std::string as_before = name_list(kept) + (kept.size() == 1 ? " is as it was" : " are as they were");
    runtime::stop_text(" error writing file " + m[renamed].name + ": " + std::strerror(err) +
                       (done.empty() ? "; no file completed with it was renamed: " + as_before
                                     : "; of the files completed together, " + name_list(done) +
                                           (done.size() == 1 ? " has its" : " have their") + " new content, " +
                                           as_before));
  }
  if (removal_err != 0)
    runtime::stop_text(" cannot remove the earlier file " + removals[removal_failed] + ": " +
                       std::strerror(removal_err) +
                       (n > 0 ? " (every file completed with this run's has its new content)" : ""));
  if (sync_err != 0)
    runtime::stop("error writing file", sync_name + ":", std::strerror(sync_err),
                  "(its folder's entries; every file completed with it has its new content)");
}

Ungrouped::Ungrouped() { ++state().ungrouped; }
Ungrouped::~Ungrouped() {
  if (state().ungrouped > 0) --state().ungrouped;
}

}  // namespace outfile
