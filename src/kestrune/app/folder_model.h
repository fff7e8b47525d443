#pragma once

// The content of one folder as a tree that loads lazily: a folder is listed only when the view
// expands it, on a pool thread, and its rows reach the GUI thread in chunks, so neither a folder of
// 100,000 entries nor a slow network share holds the window. Lives in the GUI thread.

#include <atomic>
#include <memory>
#include <vector>

#include <QAbstractItemModel>
#include <QIcon>
#include <QLocale>
#include <QObject>
#include <QRunnable>
#include <QString>

class QThreadPool;

namespace kestrune {

// One entry of a folder as a listing found it.
struct FolderEntry {
    QString name;
    bool folder = false;
    // A symbolic link or junction: shown, never entered, so links cannot lead the tree in circles.
    bool link = false;
};

}  // namespace kestrune

Q_DECLARE_METATYPE(kestrune::FolderEntry)

namespace kestrune {

// Created in the GUI thread, so a listing's result arrives there as a queued call.
class FolderListingSignals : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

Q_SIGNALS:
    void listed(const std::vector<kestrune::FolderEntry>& entries);
};

// Lists one folder on a pool thread: no hidden or system entries, no "." and "..", folders first,
// then files, each in the order of `locale`, case ignored, numbers by value. Stops early once
// `cancelled` is set; emits `listed` in any case (empty when stopped or unreadable).
class FolderListing : public QRunnable {
public:
    FolderListing(QString path, QLocale locale, std::shared_ptr<const std::atomic<bool>> cancelled,
                  FolderListingSignals* signals);
    void run() override;

private:
    QString _path;
    QLocale _locale;
    std::shared_ptr<const std::atomic<bool>> _cancelled;
    FolderListingSignals* _signals;
};

// One column: the entry's name with a folder or file icon. The root folder is the invisible root
// (the invalid index); the model starts listing it when constructed.
class FolderTreeModel : public QAbstractItemModel {
    Q_OBJECT

public:
    // Rows inserted per turn of the event loop: big enough to fill 100,000 rows quickly, small
    // enough that the view's work for one chunk stays far below a noticeable stall.
    static constexpr int CHUNK_ROWS = 2000;

    explicit FolderTreeModel(const QString& root, QObject* parent = nullptr);
    ~FolderTreeModel() override;

    const QString root;

    // The entry's absolute path: `root` joined with the names down to it; `root` itself for the
    // invalid index.
    QString filePath(const QModelIndex& index) const;
    // The index of a listed entry by its full path; the invalid index for `root` and for a path
    // not (yet) in the tree.
    QModelIndex index(const QString& path) const;
    bool is_folder(const QModelIndex& index) const;
    // Whether the folder's listing has arrived and all its rows are in the model.
    bool is_loaded(const QModelIndex& index) const;

    // The pool every tree lists on: threads of its own, so a listing that hangs on a slow share
    // never takes a thread from the synchronisation or the update. Owned by no one, so neither a
    // model nor the program's end waits for a listing.
    static QThreadPool* listing_pool();

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool hasChildren(const QModelIndex& parent = QModelIndex()) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

Q_SIGNALS:
    // A folder's rows are all in the model; `path` as filePath gives it.
    void folder_loaded(const QString& path);

private:
    enum class Listing { NONE, RUNNING, ARRIVING, DONE };

    struct Node {
        Node* parent = nullptr;
        int row = 0;
        FolderEntry entry;
        Listing listing = Listing::NONE;
        std::vector<std::unique_ptr<Node>> children;
        // Listed, not yet inserted.
        std::vector<FolderEntry> arriving;
    };

    Node* _node(const QModelIndex& index) const;
    QModelIndex _index_of(const Node* node) const;
    QString _path_of(const Node* node) const;
    void _list(Node* folder);
    void _arrived(Node* folder, const std::vector<FolderEntry>& entries);
    void _insert_chunk(Node* folder);

    Node _root;
    QLocale _locale;
    QIcon _folder_icon;
    QIcon _file_icon;
    std::shared_ptr<std::atomic<bool>> _cancelled = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace kestrune
