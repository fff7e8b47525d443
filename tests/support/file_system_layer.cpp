#include "support/file_system_layer.h"

#include <cerrno>
#include <optional>
#include <vector>

#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "support/os.h"

namespace kestrune::test {

std::int64_t kept_time(std::int64_t mtime_ns, const FileSystemRules& rules) {
    if (rules.time_step <= 1) {
        return mtime_ns;
    }
    std::int64_t rest = mtime_ns % rules.time_step;
    if (rest < 0) {
        rest += rules.time_step;
    }
    const std::int64_t down = mtime_ns - rest;
    return rules.round_up && rest != 0 ? down + rules.time_step : down;
}

namespace {

class TreeWithRules final : public platform::ConfinedTree {
public:
    TreeWithRules(const std::string& root, const FileSystemRules& rules) : ConfinedTree(root), _rules(rules) {}
    TreeWithRules(TreeWithRules& other, SharedRoot shared) : ConfinedTree(other, shared), _rules(other._rules) {}

    std::unique_ptr<ConfinedTree> share() override { return std::make_unique<TreeWithRules>(*this, SharedRoot{}); }

    // The path as the disk spells it: each component that is not there as written is looked for
    // among its folder's entries ignoring case; one found nowhere stays as written.
    std::string resolve(std::string_view relative) {
        if (!_rules.folds_case) {
            return std::string(relative);
        }
        std::string resolved;
        for_each_path_component(relative, platform::native_path_style(), [&](std::string_view part) {
            std::string next = resolved.empty() ? std::string(part) : join_path(resolved, part);
            if (ConfinedTree::metadata(next).kind == platform::FileKind::NONE) {
                std::optional<std::string> found;
                try {
                    ConfinedTree::list(resolved, [&](platform::ListedEntry& entry) {
                        if (!found && fold_case(entry.name) == fold_case(part)) {
                            found = std::string(entry.name);
                        }
                    });
                } catch (const OsError&) {
                    // no such folder: the component stays as written
                }
                if (found) {
                    next = resolved.empty() ? *found : join_path(resolved, *found);
                }
            }
            resolved = std::move(next);
        });
        return resolved;
    }

    std::int64_t time_step() override { return _rules.told_step; }

    void list(std::string_view relative, const std::function<void(platform::ListedEntry&)>& visit) override {
        ConfinedTree::list(resolve(relative), [&](platform::ListedEntry& entry) {
            KeptEntry kept(entry, _rules);
            visit(kept);
        });
    }

    void create_folders(std::string_view relative) override { ConfinedTree::create_folders(resolve(relative)); }

    void remove_file(std::string_view relative) override { ConfinedTree::remove_file(resolve(relative)); }

    bool remove_empty_folder(std::string_view relative) noexcept override {
        try {
            return ConfinedTree::remove_empty_folder(resolve(relative));
        } catch (...) {
            return false;
        }
    }

    platform::FileMetadata metadata(std::string_view relative) noexcept override {
        try {
            platform::FileMetadata metadata = ConfinedTree::metadata(resolve(relative));
            metadata.mtime_ns = kept_time(metadata.mtime_ns, _rules);
            return metadata;
        } catch (...) {
            return {};
        }
    }

    platform::CopyOutcome atomic_copy(ConfinedTree& from, std::string_view from_relative, std::string_view relative,
                                      const platform::CopyConditions& conditions,
                                      platform::FileMetadata* written) override {
        auto* from_with_rules = dynamic_cast<TreeWithRules*>(&from);
        const std::string source =
            from_with_rules ? from_with_rules->resolve(from_relative) : std::string(from_relative);
        const std::string existing = resolve(relative);
        // The caller knows times as this layer keeps them; the disk below holds them finer.
        platform::CopyConditions on_disk = conditions;
        if (from_with_rules != nullptr && conditions.check_source) {
            const platform::FileMetadata real = from.ConfinedTree::metadata(source);
            if (kept_time(real.mtime_ns, from_with_rules->_rules) == conditions.source_mtime_ns) {
                on_disk.source_mtime_ns = real.mtime_ns;
            }
        }
        if (conditions.destination == platform::CopyConditions::Destination::FILE) {
            const platform::FileMetadata real = ConfinedTree::metadata(existing);
            if (kept_time(real.mtime_ns, _rules) == conditions.destination_mtime_ns) {
                on_disk.destination_mtime_ns = real.mtime_ns;
            }
        }
        platform::CopyOutcome outcome = platform::CopyOutcome::COPIED;
        if (existing != relative && ConfinedTree::metadata(existing).kind != platform::FileKind::NONE) {
            // The name is taken by the same name in another case.
            if (conditions.destination == platform::CopyConditions::Destination::ABSENT) {
                throw OsError(EEXIST, 0, join_path(root(), relative));
            }
            const platform::FileMetadata real = ConfinedTree::metadata(existing);
            if (conditions.destination == platform::CopyConditions::Destination::FILE &&
                (real.kind != platform::FileKind::FILE || real.size != on_disk.destination_size ||
                 real.mtime_ns != on_disk.destination_mtime_ns)) {
                return platform::CopyOutcome::DESTINATION_CHANGED;
            }
            on_disk.destination = platform::CopyConditions::Destination::ANY;
            outcome = ConfinedTree::atomic_copy(from, source, relative, on_disk, nullptr);
            if (outcome == platform::CopyOutcome::COPIED) {
                ConfinedTree::remove_file(existing);  // replaced: the entry takes the new spelling
            }
        } else {
            outcome = ConfinedTree::atomic_copy(from, source, relative, on_disk, nullptr);
        }
        if (outcome == platform::CopyOutcome::COPIED) {
            _keep_time(relative, written);
        }
        return outcome;
    }

    bool copy_new(std::string_view from, std::string_view to, const std::function<bool()>& stop_requested) override {
        const std::string existing = resolve(to);
        if (existing != to && ConfinedTree::metadata(existing).kind != platform::FileKind::NONE) {
            throw OsError(EEXIST, 0, join_path(root(), to));
        }
        if (!ConfinedTree::copy_new(resolve(from), to, stop_requested)) {
            return false;
        }
        _keep_time(to, nullptr);
        return true;
    }

private:
    class KeptEntry final : public platform::ListedEntry {
    public:
        KeptEntry(platform::ListedEntry& entry, const FileSystemRules& rules) : _entry(entry), _rules(rules) {
            name = entry.name;
            kind = entry.kind;
        }
        bool metadata(platform::FileMetadata& out) override {
            if (!_entry.metadata(out)) {
                return false;
            }
            out.mtime_ns = kept_time(out.mtime_ns, _rules);
            return true;
        }

    private:
        platform::ListedEntry& _entry;
        const FileSystemRules& _rules;
    };

    // What the disk keeps of the time a copy set.
    void _keep_time(std::string_view relative, platform::FileMetadata* written) {
        platform::FileMetadata metadata = ConfinedTree::metadata(relative);
        const std::int64_t kept = kept_time(metadata.mtime_ns, _rules);
        if (kept != metadata.mtime_ns) {
            set_mtime_ns(join_path(root(), relative), kept);
            metadata.mtime_ns = kept;
        }
        if (written != nullptr) {
            *written = metadata;
        }
    }

    FileSystemRules _rules;
};

}  // namespace

std::unique_ptr<platform::ConfinedTree> FileSystemLayerWithRules::open_tree(const std::string& root) {
    if (root != _root) {
        return FileSystemLayer::open_tree(root);
    }
    return std::make_unique<TreeWithRules>(root, _rules);
}

}  // namespace kestrune::test
