#include "app/folder_model.h"

#include <algorithm>
#include <utility>

#include <QCollator>
#include <QDir>
#include <QDirIterator>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QStringList>
#include <QThreadPool>

namespace kestrune {

namespace {

constexpr int LISTING_THREADS = 4;

}  // namespace

FolderListing::FolderListing(QString path, QLocale locale, std::shared_ptr<const std::atomic<bool>> cancelled,
                             FolderListingSignals* signals)
    : _path(std::move(path)), _locale(std::move(locale)), _cancelled(std::move(cancelled)), _signals(signals) {}

void FolderListing::run() {
    std::vector<FolderEntry> entries;
    // Neither Qt's hidden nor its system flag: hidden entries, broken links, devices and sockets are
    // not what a user picks.
    QDirIterator found(_path, QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot);
    while (found.hasNext() && !_cancelled->load(std::memory_order_relaxed)) {
        found.next();
        const QFileInfo info = found.fileInfo();
        entries.push_back({info.fileName(), info.isDir(), info.isSymLink() || info.isJunction()});
    }
    if (_cancelled->load(std::memory_order_relaxed)) {
        entries.clear();
    } else {
        // Sorted here rather than in the GUI thread: comparing 100,000 names by locale takes a while.
        QCollator collator(_locale);
        collator.setCaseSensitivity(Qt::CaseInsensitive);
        collator.setNumericMode(true);
        std::sort(entries.begin(), entries.end(), [&collator](const FolderEntry& a, const FolderEntry& b) {
            if (a.folder != b.folder) {
                return a.folder;
            }
            const int order = collator.compare(a.name, b.name);
            // Names equal but for case (a case-sensitive file system) still get a fixed order.
            return order != 0 ? order < 0 : a.name < b.name;
        });
    }
    // Even when cancelled: the signals object deletes itself on this signal.
    Q_EMIT _signals->listed(entries);
}

FolderTreeModel::FolderTreeModel(const QString& root_path, QObject* parent)
    : QAbstractItemModel(parent), root(root_path) {
    qRegisterMetaType<std::vector<FolderEntry>>();
    // Icons by kind, never by file: asking for each file's own icon would touch a slow share again.
    const QFileIconProvider icons;
    _folder_icon = icons.icon(QAbstractFileIconProvider::Folder);
    _file_icon = icons.icon(QAbstractFileIconProvider::File);
    _root.entry.folder = true;
    _list(&_root);
}

FolderTreeModel::~FolderTreeModel() {
    // Listings still running stop early; what they report reaches no one, since the connections
    // to this model end with it.
    _cancelled->store(true);
}

QThreadPool* FolderTreeModel::listing_pool() {
    // Never destroyed: destroying a pool waits for its listings, and one hung on a share that no
    // longer answers would hold the program's end for as long as the share stays silent.
    static QThreadPool* const pool = [] {
        auto* created = new QThreadPool();
        created->setObjectName(QStringLiteral("folder_listing_pool"));
        created->setMaxThreadCount(LISTING_THREADS);
        return created;
    }();
    return pool;
}

QString FolderTreeModel::filePath(const QModelIndex& index) const {
    return _path_of(_node(index));
}

QModelIndex FolderTreeModel::index(const QString& path) const {
    const QString relative = QDir(root).relativeFilePath(path);
    if (relative == QLatin1String(".") || relative.isEmpty() || relative == QLatin1String("..") ||
        relative.startsWith(QLatin1String("../")) || QDir::isAbsolutePath(relative)) {
        return {};
    }
    const Node* node = &_root;
    for (const QString& name : relative.split(QLatin1Char('/'))) {
        const auto found = std::find_if(node->children.begin(), node->children.end(),
                                        [&name](const auto& child) { return child->entry.name == name; });
        if (found == node->children.end()) {
            return {};
        }
        node = found->get();
    }
    return _index_of(node);
}

bool FolderTreeModel::is_folder(const QModelIndex& index) const {
    return _node(index)->entry.folder;
}

bool FolderTreeModel::is_loaded(const QModelIndex& index) const {
    return _node(index)->listing == Listing::DONE;
}

QModelIndex FolderTreeModel::index(int row, int column, const QModelIndex& parent) const {
    const Node* folder = _node(parent);
    if (column != 0 || row < 0 || row >= static_cast<int>(folder->children.size())) {
        return {};
    }
    return createIndex(row, 0, folder->children[static_cast<size_t>(row)].get());
}

QModelIndex FolderTreeModel::parent(const QModelIndex& child) const {
    if (!child.isValid()) {
        return {};
    }
    return _index_of(_node(child)->parent);
}

int FolderTreeModel::rowCount(const QModelIndex& parent) const {
    if (parent.column() > 0) {
        return 0;
    }
    return static_cast<int>(_node(parent)->children.size());
}

int FolderTreeModel::columnCount(const QModelIndex&) const {
    return 1;
}

QVariant FolderTreeModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) {
        return {};
    }
    const FolderEntry& entry = _node(index)->entry;
    switch (role) {
        case Qt::DisplayRole:
            return entry.name;
        case Qt::DecorationRole:
            return entry.folder ? _folder_icon : _file_icon;
        default:
            return {};
    }
}

Qt::ItemFlags FolderTreeModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) {
        return Qt::NoItemFlags;
    }
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    const Node* node = _node(index);
    if (!node->entry.folder || node->entry.link || (node->listing == Listing::DONE && node->children.empty())) {
        flags |= Qt::ItemNeverHasChildren;
    }
    return flags;
}

bool FolderTreeModel::hasChildren(const QModelIndex& parent) const {
    if (parent.column() > 0) {
        return false;
    }
    const Node* node = _node(parent);
    if (!node->entry.folder || node->entry.link) {
        return false;
    }
    // Before its listing a folder shows an expander; an empty one loses it once listed.
    return node->listing != Listing::DONE || !node->children.empty();
}

bool FolderTreeModel::canFetchMore(const QModelIndex& parent) const {
    const Node* node = _node(parent);
    return node->entry.folder && !node->entry.link && node->listing == Listing::NONE;
}

void FolderTreeModel::fetchMore(const QModelIndex& parent) {
    if (canFetchMore(parent)) {
        _list(_node(parent));
    }
}

FolderTreeModel::Node* FolderTreeModel::_node(const QModelIndex& index) const {
    if (!index.isValid()) {
        return const_cast<Node*>(&_root);
    }
    return static_cast<Node*>(index.internalPointer());
}

QModelIndex FolderTreeModel::_index_of(const Node* node) const {
    if (node == &_root) {
        return {};
    }
    return createIndex(node->row, 0, const_cast<Node*>(node));
}

QString FolderTreeModel::_path_of(const Node* node) const {
    QStringList names;
    for (; node != &_root; node = node->parent) {
        names.prepend(node->entry.name);
    }
    const QDir base(root);
    return names.isEmpty() ? base.absolutePath() : base.absoluteFilePath(names.join(QLatin1Char('/')));
}

void FolderTreeModel::_list(Node* folder) {
    folder->listing = Listing::RUNNING;
    QThreadPool* pool = listing_pool();
    // Parented to the pool, which outlives every model.
    auto* reporter = new FolderListingSignals(pool);
    connect(
        reporter, &FolderListingSignals::listed, this,
        [this, folder](const std::vector<FolderEntry>& entries) { _arrived(folder, entries); }, Qt::QueuedConnection);
    connect(reporter, &FolderListingSignals::listed, reporter, &QObject::deleteLater, Qt::QueuedConnection);
    pool->start(new FolderListing(_path_of(folder), _locale, _cancelled, reporter));
}

void FolderTreeModel::_arrived(Node* folder, const std::vector<FolderEntry>& entries) {
    folder->listing = Listing::ARRIVING;
    folder->arriving = entries;
    folder->children.reserve(entries.size());
    if (entries.empty()) {
        // No rows to insert: a layout change makes the view drop the expander it showed.
        Q_EMIT layoutAboutToBeChanged();
        folder->listing = Listing::DONE;
        Q_EMIT layoutChanged();
        Q_EMIT folder_loaded(_path_of(folder));
        return;
    }
    _insert_chunk(folder);
}

void FolderTreeModel::_insert_chunk(Node* folder) {
    const size_t first = folder->children.size();
    const size_t end = std::min(folder->arriving.size(), first + CHUNK_ROWS);
    beginInsertRows(_index_of(folder), static_cast<int>(first), static_cast<int>(end) - 1);
    for (size_t row = first; row < end; ++row) {
        auto child = std::make_unique<Node>();
        child->parent = folder;
        child->row = static_cast<int>(row);
        child->entry = std::move(folder->arriving[row]);
        folder->children.push_back(std::move(child));
    }
    endInsertRows();
    if (end < folder->arriving.size()) {
        // The next chunk in the next turn of the event loop: the window paints and answers between.
        QMetaObject::invokeMethod(
            this, [this, folder] { _insert_chunk(folder); }, Qt::QueuedConnection);
        return;
    }
    folder->arriving = {};
    folder->listing = Listing::DONE;
    Q_EMIT folder_loaded(_path_of(folder));
}

}  // namespace kestrune
