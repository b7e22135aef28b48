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
  std::size_t state_at = 0, state_size = 0;
  return write_commit(commit, state_at, state_size);
}

std::string write_commit(const Commit& commit, std::size_t& state_at, std::size_t& state_size) {
  // Written field by field in the stored key order, so that the state (up to 100,000 records)
  // is not copied into a second record first.
  auto pair = [](std::string& out, const std::string& a, const std::string& b) {
    out += '[';
    bv::json::write_string(out, a);
    out += ',';
    bv::json::write_string(out, b);
    out += ']';
  };
  std::string out = "{\"renames\":[";
  for (std::size_t i = 0; i < commit.renames.size(); ++i) {
    if (i != 0) out += ',';
    pair(out, commit.renames[i].stage, commit.renames[i].path);
  }
  out += "],\"deletes\":";
  bv::json::write_to(out, commit.deletes);
  out += ",\"state\":";
  state_at = out.size();
  bv::json::write_to(out, commit.state);
  state_size = out.size() - state_at;
  out += ",\"takeovers\":[";
  for (std::size_t i = 0; i < commit.takeovers.size(); ++i) {
    if (i != 0) out += ',';
    pair(out, commit.takeovers[i].path, commit.takeovers[i].owner);
  }
  out += "]}";
  return out;
}

}  // namespace lumaret
