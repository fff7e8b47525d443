// The lazily loaded folder tree on real temporary folders: what one listing shows and in which
// order, what is listed only on request, and links that must not be entered.

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include <QApplication>
#include <QLocale>
#include <QThreadPool>
#include <QTreeView>

#include "app/folder_model.h"
#include "support/os.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

class FolderModel : public ::testing::Test {
protected:
    // Turns the event loop until the folder's rows are all in the model.
    static bool loaded(const FolderTreeModel& model, const QModelIndex& folder = {}) {
        return test::wait_until([&] { return model.is_loaded(folder); }, 10s,
                                [] {
                                    QApplication::processEvents();
                                    std::this_thread::sleep_for(2ms);
                                });
    }

    static QStringList names(const FolderTreeModel& model, const QModelIndex& folder = {}) {
        QStringList result;
        for (int row = 0; row < model.rowCount(folder); ++row) {
            result << model.index(row, 0, folder).data().toString();
        }
        return result;
    }

    QString path(const char* relative) const { return QString::fromStdString(dir / relative); }

    test::TempDir dir;
};

TEST_F(FolderModel, ListsFoldersFirstInNameOrderWithoutHiddenEntries) {
    for (const char* file : {"quelle/b.txt", "quelle/A.txt", "quelle/f10.txt", "quelle/f9.txt", "quelle/Übersicht.txt",
                             "quelle/.versteckt", "quelle/.geheim/x.txt", "quelle/Zebra/tief/t.txt",
                             "quelle/Zebra/z.txt", "quelle/alpha/a.txt"}) {
        dir.write(file, "");
    }
    std::filesystem::create_directory(dir / "quelle/leer");
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    FolderTreeModel model(path("quelle"));
    QLocale::setDefault(before);     // the model took it when it was made
    EXPECT_EQ(model.rowCount(), 0);  // listed on a pool thread, never while the window waits
    ASSERT_TRUE(loaded(model));
    EXPECT_EQ(names(model), (QStringList{QStringLiteral("alpha"), QStringLiteral("leer"), QStringLiteral("Zebra"),
                                         QStringLiteral("A.txt"), QStringLiteral("b.txt"), QStringLiteral("f9.txt"),
                                         QStringLiteral("f10.txt"), QStringLiteral("Übersicht.txt")}));
    EXPECT_EQ(model.filePath({}), path("quelle"));
    EXPECT_EQ(model.filePath(model.index(3, 0)), path("quelle/A.txt"));
    EXPECT_FALSE(model.index(path("quelle/.geheim")).isValid());

    // Below the root nothing is listed before the view asks for it.
    const QModelIndex zebra = model.index(path("quelle/Zebra"));
    ASSERT_TRUE(zebra.isValid());
    EXPECT_EQ(model.filePath(zebra), path("quelle/Zebra"));
    EXPECT_TRUE(model.hasChildren(zebra));
    EXPECT_EQ(model.rowCount(zebra), 0);
    EXPECT_TRUE(model.canFetchMore(zebra));
    model.fetchMore(zebra);
    EXPECT_FALSE(model.canFetchMore(zebra));
    ASSERT_TRUE(loaded(model, zebra));
    EXPECT_EQ(names(model, zebra), (QStringList{QStringLiteral("tief"), QStringLiteral("z.txt")}));
    const QModelIndex deep = model.index(path("quelle/Zebra/tief"));
    EXPECT_EQ(model.parent(deep), zebra);
    EXPECT_FALSE(model.is_loaded(deep));
    EXPECT_EQ(model.rowCount(deep), 0);

    // An empty folder loses its expander once listed; a file never has one.
    const QModelIndex empty = model.index(path("quelle/leer"));
    EXPECT_TRUE(model.hasChildren(empty));
    model.fetchMore(empty);
    ASSERT_TRUE(loaded(model, empty));
    EXPECT_FALSE(model.hasChildren(empty));
    const QModelIndex file = model.index(path("quelle/A.txt"));
    EXPECT_FALSE(model.is_folder(file));
    EXPECT_FALSE(model.hasChildren(file));
    EXPECT_FALSE(model.canFetchMore(file));
}

// A link that leads back to the root would make the tree endless if it were entered.
TEST_F(FolderModel, LinkToAFolderIsShownButNotEntered) {
    dir.write("quelle/echt/a.txt", "");
    test::make_directory_link(dir / "quelle", dir / "quelle/schleife");
    FolderTreeModel model(path("quelle"));
    QTreeView view;
    view.setModel(&model);
    view.show();
    ASSERT_TRUE(loaded(model));
    EXPECT_EQ(names(model), (QStringList{QStringLiteral("echt"), QStringLiteral("schleife")}));
    const QModelIndex link = model.index(path("quelle/schleife"));
    EXPECT_TRUE(model.is_folder(link));
    EXPECT_FALSE(model.hasChildren(link));
    EXPECT_FALSE(model.canFetchMore(link));
    EXPECT_TRUE(model.flags(link) & Qt::ItemNeverHasChildren);
    view.expand(link);
    model.fetchMore(link);
    FolderTreeModel::listing_pool()->waitForDone();
    QApplication::processEvents();
    EXPECT_FALSE(model.is_loaded(link));
    EXPECT_EQ(model.rowCount(link), 0);
}

}  // namespace
}  // namespace kestrune
