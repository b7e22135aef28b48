// JSON bindings of the install state, its file records and the commit record.
#include <tuple>
#include <utility>

#include "json/json.h"
#include "lumaret/records.h"

namespace {

// The commit as it is stored: renames and takeovers are plain two-string arrays.
struct CommitWire {
  std::vector<std::pair<std::string, std::string>> renames;
  std::vector<lumaret::Rec> deletes;
  lumaret::State state;
  std::vector<std::pair<std::string, std::string>> takeovers;
};

}  // namespace

template <>
struct bv::json::Record<lumaret::Rec> {
  static constexpr std::string_view name = "Rec";
  static constexpr auto fields =
      std::tuple{field("path", &lumaret::Rec::path), field("size", &lumaret::Rec::size),
                 field("sha256", &lumaret::Rec::sha256), field("mtime", &lumaret::Rec::mtime)};
};

template <>
struct bv::json::Record<lumaret::State> {
  static constexpr std::string_view name = "State";
  static constexpr auto fields =
      std::tuple{field("fileId", &lumaret::State::file_id),
                 field("releaseId", &lumaret::State::release_id),
                 field("version", &lumaret::State::version),
                 field("roots", &lumaret::State::roots),
                 field("files", &lumaret::State::files),
                 optional_field("displaced", &lumaret::State::displaced)};
};

template <>
struct bv::json::Record<CommitWire> {
  static constexpr std::string_view name = "Commit";
  static constexpr auto fields = std::tuple{
      field("renames", &CommitWire::renames), field("deletes", &CommitWire::deletes),
      field("state", &CommitWire::state), optional_field("takeovers", &CommitWire::takeovers)};
};

namespace lumaret {

bv::Result<State> parse_state(std::string_view json) { return bv::json::read<State>(json); }

std::string write_state(const State& state) { return bv::json::write(state); }

bv::Result<Commit> parse_commit(std::string_view json) {
  auto wire = bv::json::read<CommitWire>(json);
  if (!wire) return std::unexpected(wire.error());
  Commit out;
  out.renames.reserve(wire->renames.size());
  for (auto& [stage, path] : wire->renames) {
    out.renames.push_back(Rename{std::move(stage), std::move(path)});
  }
  out.deletes = std::move(wire->deletes);
  out.state = std::move(wire->state);
  out.takeovers.reserve(wire->takeovers.size());
  for (auto& [path, owner] : wire->takeovers) {
    out.takeovers.push_back(OwnedPath{std::move(path), std::move(owner)});
  }
  return out;
}

std::string write_commit(const Commit& commit) {
  CommitWire wire;
  wire.renames.reserve(commit.renames.size());
  for (const auto& r : commit.renames) wire.renames.emplace_back(r.stage, r.path);
  wire.deletes = commit.deletes;
  wire.state = commit.state;
  wire.takeovers.reserve(commit.takeovers.size());
  for (const auto& t : commit.takeovers) wire.takeovers.emplace_back(t.path, t.owner);
  return bv::json::write(wire);
}

}  // namespace lumaret
