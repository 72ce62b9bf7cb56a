// The firmware modifier page on the real in-process burn service (corvane-sim
// under it): context menus by row, the boot picture, PSM variables and dials
// of a simulator-made package saved as a new one, and the notices of failures.

#include <QFileDialog>
#include <QImage>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QTreeView>
#include <QWidgetAction>
#include <fstream>
#include <map>

#include "image/upex.h"
#include "main_window.h"
#include "modal_support.h"
#include "runtime/utility.h"
#include "support/sim_process.h"
#include "ui_develop/up_tree_view.h"
#include "ui_develop/upex_tree_view.h"
#include "ui_develop/win_param.h"
#include "ui_test_support.h"
#include "util_up/file_helpers.h"
#include "util_up/jpg_checks.h"
#include "util_up/up_file.h"

using namespace corvane;
namespace fs = std::filesystem;

namespace {

QString qt_path(const fs::path& path) { return QString::fromStdString(path.string()); }
// Wraps a path for the command strings given to make_image and run_program. A quote inside the
// path is not escaped, so paths passed here must not contain one.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// A one-colour JPEG written by Qt (baseline, so it is stored unchanged).
fs::path write_jpeg(const fs::path& path, QSize size, QColor colour) {
    QImage picture(size, QImage::Format_RGB32);
    picture.fill(colour);
    picture.save(qt_path(path), "JPG", 90);
    return path;
}

// A picture of pseudo-random colours at `path` (PNG).
void write_noise(const fs::path& path, QSize size, quint32 seed) {
    // The skin folders do not exist yet, and saving a picture does not create them.
    fs::create_directories(path.parent_path());
    QImage picture(size, QImage::Format_RGB32);
    // The generator wraps at 32 bits and starts from the caller's seed, so equal seeds give equal
    // pictures. The shift drops the lowest 8 bits, which repeat soonest in a generator of this
    // kind.
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x) picture.setPixel(x, y, (seed = seed * 1103515245u + 12345u) >> 8);
    picture.save(qt_path(path), "PNG");
}

// Labels of the partition tree's menu on the row named `name` ("-" for no menu).
QStringList menu_labels(QMenu* menu) {
    // "-" keeps a row without a menu apart from a menu without entries, which would give an empty
    // list.
    if (!menu) return {"-"};
    QStringList labels;
    for (QAction* entry : menu->actions()) labels << entry->text();
    return labels;
}

// Returns the button inside a picture entry, or null for a plain text entry and for a widget entry
// that holds something else.
QToolButton* picture_button(QAction* entry) {
    auto* widget_entry = qobject_cast<QWidgetAction*>(entry);
    return widget_entry ? qobject_cast<QToolButton*>(widget_entry->defaultWidget()) : nullptr;
}

// Reads a package into a map from member name to content. A file that cannot be read or parsed
// gives an empty map, and of two members with the same name the later one stays.
std::map<std::string, bytes> members_of(const fs::path& package) {
    const auto content = get_file_data(package.string());
    std::map<std::string, bytes> members;
    if (!content) return members;
    if (auto read = read_tar_members(*content))
        for (auto& member : *read) members[member.name] = std::move(member.data);
    return members;
}

// Answers file dialogs with `file` and closes every other modal.
std::function<void(QWidget*)> choosing(const QString& file) {
    // Captures the path by value, because the returned function is called long after choosing()
    // has ended.
    return [file](QWidget* modal) {
        if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
            dialog->selectFile(file);
            static_cast<QDialog*>(dialog)->accept();  // QFileDialog::accept is protected
        } else if (auto* other = qobject_cast<QDialog*>(modal)) {
            other->reject();
        }
    };
}

}  // namespace

class modifier_page_tests : public QObject {
    Q_OBJECT

    std::unique_ptr<testing::sim_process> sim;
    std::unique_ptr<in_process_client> service;
    std::unique_ptr<main_window> window;
    win_extend* page = nullptr;

    fs::path home() const { return sim->home(); }

    // Looks a row up by the text in its first column and returns an invalid index when there is
    // none. Tests call it again after an edit, since an index is not valid across model changes.
    QModelIndex partition_row(const QString& name) {
        QAbstractItemModel* rows = page->up_tree()->model();
        for (int r = 0; r < rows->rowCount(); ++r)
            if (rows->index(r, 0).data().toString() == name) return rows->index(r, 0);
        return {};
    }

    // Picks the texts of the notices out of all recorded modals. File dialogs and editors are
    // recorded too, so positions here differ from those in seen().
    QStringList notices(const testing::modal_answerer& answer) {
        QStringList texts;
        for (const auto& seen : answer.seen())
            if (seen.title == "提示") texts << seen.text;
        return texts;
    }

private slots:
    void initTestCase() {
        testing::private_settings();
        sim = std::make_unique<testing::sim_process>();
        service = std::make_unique<in_process_client>();
        window = std::make_unique<main_window>(*service);
        window->show();
        window->show_page(1);
        page = window->extend_win;
        QVERIFY(page->working_directory());
        // Below the user's own folder (mode 0700), never a shared fixed name.
        QCOMPARE(fs::status(page->working_directory()->parent_path()).permissions() & fs::perms::all,
                 fs::perms::owner_all);
        QCOMPARE(page->working_directory()->filename().string(), std::string("corvane_upex_tmp"));
        // With no file open there is nothing to save, and both trees are disabled.
        QVERIFY(!window->pushButton_saveasnewfw->isEnabled());
        QVERIFY(!page->up_tree()->isEnabled() && !page->upex_tree()->isEnabled());
    }
    void cleanupTestCase() {
        // Reverse order of creation: the pages still use the service while they close, and the
        // service still has the simulator under it while it ends.
        window.reset();
        service.reset();
        sim.reset();
    }

    void menus_by_row_then_pictures_saved_as_up() {
        // An image whose boot partition holds two pictures of different shapes.
        const fs::path sample = sim->make_image("sample.up", "--chip tz4106 --flash-kb 1024");
        auto two = up_file::open(sample);
        QVERIFY(two);
        const fs::path wide = write_jpeg(home() / "wide.jpg", {32, 16}, Qt::red);
        const fs::path square = write_jpeg(home() / "square.jpg", {16, 16}, Qt::blue);
        QVERIFY(two->make_welc_partition({wide, square}, [](const std::string&) {}));
        const fs::path user_file = home() / "two pictures.up";
        QVERIFY(two->save(user_file));
        // Kept so that the end of the test can show that neither the edits nor the refused save
        // touched the opened file.
        const auto user_bytes = get_file_data(user_file.string());

        const fs::path green = write_jpeg(home() / "green.jpg", {24, 24}, Qt::green);
        // Must live through the whole test. Its timer fires inside the event loop of a modal
        // dialog and closes it; without it, the first notice would hold the test up for good.
        testing::modal_answerer answer(choosing(qt_path(green)));
        page->open_file(qt_path(user_file));
        QCOMPARE(notices(answer), QStringList{"Chip name: tz4106\nDevice type: watch\nSoftware version: 1.0.0"});
        QVERIFY(window->pushButton_saveasnewfw->isEnabled());
        QCOMPARE(window->ui_combox_bron_select_para_2->currentText(), qt_path(user_file));
        // The tree works on a copy in the working directory, so edits do not reach the user's
        // file.
        QCOMPARE(page->up_tree()->file(), qt_path(*page->working_directory() / "two pictures.up"));

        // The boot partition has one entry per picture, hence two equal labels here. A partition
        // that is not listed is expected to have no menu, just like the first two.
        const std::map<QString, QStringList> expected{
            {"QZWD", {"-"}},
            {"TABL", {"-"}},
            {"WELC", {"修改开机画面", "修改开机画面"}},
            {"PICS", {"修改皮肤图标"}},
            {"PSMP", {"修改 PSMP 变量"}}};
        QAbstractItemModel* rows = page->up_tree()->model();
        QCOMPARE(rows->headerData(3, Qt::Horizontal).toString(), QString("Capacity(n*4KB)"));
        QCOMPARE(rows->index(1, 1).data().toString(), QString("0000_1000"));
        for (int r = 0; r < rows->rowCount(); ++r) {
            const QString name = rows->index(r, 0).data().toString();
            // Asks with the last checked column instead of the name column: the menu belongs to
            // the row, not to the cell that was clicked.
            const QStringList labels = menu_labels(page->partition_menu(rows->index(r, 4)));
            QCOMPARE(labels, expected.count(name) ? expected.at(name) : QStringList{"-"});
        }
        QCOMPARE(partition_row("WELC").siblingAtColumn(4).data().toString(), QString(" jpg开机图像(可右键点击修改)"));

        // Each boot picture entry shows its own picture, scaled into 160 x 192.
        QMenu* welc = page->partition_menu(partition_row("WELC"));
        QToolButton* first = picture_button(welc->actions()[0]);
        QToolButton* second = picture_button(welc->actions()[1]);
        QVERIFY(first && second);
        // The shape is kept and the width is the limit in both cases: 32 x 16 grows five times to
        // 160 x 80, and 16 x 16 ten times to 160 x 160.
        QCOMPARE(first->iconSize(), QSize(160, 80));
        QCOMPARE(second->iconSize(), QSize(160, 160));
        // Sampled in the middle of each picture. The limits below are loose because JPEG does not
        // keep colours exactly.
        const QColor first_colour = first->icon().pixmap(first->iconSize()).toImage().pixelColor(80, 40);
        const QColor second_colour = second->icon().pixmap(second->iconSize()).toImage().pixelColor(80, 80);
        QVERIFY2(first_colour.red() > 200 && first_colour.blue() < 60, qPrintable(first_colour.name()));
        QVERIFY2(second_colour.blue() > 200 && second_colour.red() < 60, qPrintable(second_colour.name()));

        // A file that is no picture changes nothing and says why.
        const fs::path not_a_picture = home() / "not a picture.jpg";
        { std::ofstream(not_a_picture) << "text"; }
        page->replace_boot_picture(qt_path(not_a_picture));
        QCOMPARE(notices(answer).size(), 2);
        QVERIFY2(notices(answer)[1].contains("not a picture.jpg"), qPrintable(notices(answer)[1]));
        // Both pictures are still there after the failed replacement.
        QCOMPARE(page->up_tree()->image()->get_welc_pics().size(), size_t(2));

        // Choosing the second entry replaces the partition by the one chosen picture.
        second->click();
        // The four modals in order are the notice on opening, the one about the bad file, the file
        // dialog answered with green.jpg, and the completion notice.
        QTRY_COMPARE(answer.seen().size(), size_t(4));
        QCOMPARE(answer.seen()[2].title, QString("open file dialog"));
        QCOMPARE(answer.seen()[3].text, QString("新开机画面分区制作完成。"));
        // The menu is requested anew, because the earlier one was built for two pictures.
        QCOMPARE(menu_labels(page->partition_menu(partition_row("WELC"))), QStringList{"修改开机画面"});

        // New skin pictures (the sizes and formats of the sample's), made on the
        // worker; saving at once waits for it and saves its result.
        const fs::path skin = home() / "skin";
        write_noise(skin / "565" / "a.png", {16, 16}, 1);
        write_noise(skin / "565a" / "b.png", {8, 8}, 2);
        write_noise(skin / "4bit" / "c.png", {8, 4}, 3);
        write_noise(skin / "2bit" / "d.png", {8, 2}, 4);
        // The expected skin is made separately, from the untouched user file and the same folder,
        // and serves as the reference for the saved result.
        auto reference = up_file::open(user_file);
        QVERIFY(reference && reference->make_pics_partition(get_file_list(skin), [](const std::string&) {}));
        const bytes new_skin = find_part(reference->parts(), pics_name)->data;
        // Without this difference, finding the expected skin in the output would not show that
        // anything was replaced.
        QVERIFY(new_skin != find_part(up_file::open(user_file)->parts(), pics_name)->data);
        page->replace_skin(qt_path(skin));

        // The opened file itself is refused as the output; a new file is written.
        QVERIFY(!page->save_as(qt_path(user_file)));
        const fs::path out = home() / "new.up";
        QVERIFY(page->save_as(qt_path(out)));
        QCOMPARE(get_file_data(user_file.string()), user_bytes);
        const auto saved = up_file::open(out);
        QVERIFY(saved);
        // Puts the chosen picture through the same conversion, so the stored bytes can be compared
        // exactly.
        const auto stored = jpg_proc(green);
        QVERIFY(stored);
        QCOMPARE(saved->get_welc_pics(), std::vector<bytes>{*stored});
        QCOMPARE(find_part(saved->parts(), pics_name)->data, new_skin);
        // The completion notice may still be on its way when save_as returns, so it is waited for.
        // The starting notice checked next came before it and needs no wait.
        QTRY_VERIFY(notices(answer).contains("新皮肤制作完成。"));
        QVERIFY(notices(answer).contains("固件中图像个数： 4\n正在制作图像..."));
        // A successful save also closes the file: button, tree, rows and path field are back to
        // the empty state.
        QVERIFY(!window->pushButton_saveasnewfw->isEnabled());
        QVERIFY(!page->up_tree()->isEnabled());
        QCOMPARE(page->up_tree()->model()->rowCount(), 0);
        QVERIFY(window->ui_combox_bron_select_para_2->currentText().isEmpty());
    }

    void package_edited_and_saved_as_upex() {
        std::vector<QString> dials;
        for (const std::string id : {"face1", "face2", "face3"}) {
            const fs::path dial = home() / ("src_" + id + ".dial");
            QCOMPARE(testing::run_program("corvane-sim", "make-dial " + quoted(dial) + " --id " + id).status, 0);
            dials.push_back(qt_path(dial));
        }
        const fs::path notes = home() / "notes.txt";
        { std::ofstream(notes) << "device notes\n"; }
        const fs::path user_package = home() / "demo.upex";
        sim->make_image("demo.up", "--chip tz4106 --flash-kb 1024 --psm-text bt_name=Old --package " +
                                       quoted(user_package) + " --member " + quoted(notes));
        const auto user_bytes = get_file_data(user_package.string());
        const auto before = members_of(user_package);
        QCOMPARE(before.size(), size_t(2));

        testing::modal_answerer answer([](QWidget* modal) {
            if (auto* editor = qobject_cast<win_param*>(modal)) {
                // Once the variables arrived: a new name, then the whole set back.
                QTRY_VERIFY(!editor->psms().empty());
                editor->add_item("bt_name", "Corvane", true);
                editor->generate();
            } else if (auto* dialog = qobject_cast<QDialog*>(modal)) {
                dialog->reject();
            }
        });
        page->open_file(qt_path(user_package));
        QVERIFY(page->upex_tree()->isEnabled());
        QCOMPARE(page->up_tree()->file(), qt_path(*page->working_directory() / "restore.up"));
        const QString notes_copy = qt_path(*page->working_directory() / "notes.txt");
        QTRY_VERIFY(page->upex_tree()->index_of(notes_copy).isValid());
        QCOMPARE(menu_labels(page->package_menu(page->upex_tree()->index_of(notes_copy))),
                 QStringList{"自定义其他预置内容..."});

        const fs::path green = write_jpeg(home() / "green.jpg", {24, 24}, Qt::green);
        page->replace_boot_picture(qt_path(green));
        page->edit_psm();
        page->import_dial_files({dials[0], dials[1], dials[2]});
        QCOMPARE(notices(answer), (QStringList{"Chip name: tz4106\nDevice type: watch\nSoftware version: 1.0.0",
                                               "新开机画面分区制作完成。"}));

        // The new dials show in the live view with their menus.
        const fs::path dial_dir = *page->working_directory() / "dial";
        QTRY_VERIFY(page->upex_tree()->index_of(qt_path(dial_dir / "fixed_face2.dial")).isValid());
        QCOMPARE(menu_labels(page->package_menu(page->upex_tree()->index_of(qt_path(dial_dir)))),
                 QStringList{"导入预置表盘...   (原始 .dail 文件)"});
        QMenu* thumbnail = page->package_menu(page->upex_tree()->index_of(qt_path(dial_dir / "fixed_face2.dial")));
        QVERIFY(thumbnail);
        QCOMPARE(thumbnail->actions().size(), 1);
        QVERIFY(picture_button(thumbnail->actions()[0]) &&
                !picture_button(thumbnail->actions()[0])->icon().isNull());
        QCOMPARE(menu_labels(page->package_menu(page->upex_tree()->index_of(qt_path(dial_dir / "thumbnial.db")))),
                 QStringList{"自定义其他预置内容..."});

        const fs::path out = home() / "edited.upex";
        QVERIFY(page->save_as(qt_path(out)));
        QCOMPARE(get_file_data(user_package.string()), user_bytes);
        QVERIFY(!window->pushButton_saveasnewfw->isEnabled());

        // Same members, the image edited, the dials added.
        auto after = members_of(out);
        QCOMPARE(after.at("notes.txt"), before.at("notes.txt"));
        QVERIFY(after.at("restore.up") != before.at("restore.up"));
        QStringList names;
        for (const auto& [name, data] : after) names << QString::fromStdString(name);
        QCOMPARE(names, (QStringList{"dial/fixed_face1.dial", "dial/fixed_face2.dial", "dial/fixed_face3.dial",
                                     "dial/thumbnial.db", "notes.txt", "restore.up"}));
        auto image = up_file::from_content(after.at("restore.up"));
        QVERIFY(image);
        const auto stored = jpg_proc(green);
        QCOMPARE(image->get_welc_pics(), std::vector<bytes>{*stored});

        // The command line sees the same changes in the new package.
        const auto info = testing::run_program("corvane-cli", "image info " + quoted(out));
        QCOMPARE(info.status, 0);
        QVERIFY2(info.out.find("WELC") != std::string::npos, info.out.c_str());
        const auto welc_line = info.out.substr(info.out.find("WELC"), 40);
        QVERIFY2(welc_line.find(format_hex(find_part(image->parts(), welc_name)->length)) != std::string::npos,
                 info.out.c_str());
        const auto psm = testing::run_program("corvane-cli", "psm list " + quoted(out));
        QCOMPARE(psm.status, 0);
        QVERIFY2(psm.out.find("bt_name 436f7276616e65 \"Corvane\"\n") != std::string::npos, psm.out.c_str());
    }

    // An empty `notice` means that the text must begin with the path of the opened file.
    void failures_get_a_notice_data() {
        QTest::addColumn<QString>("file");      // written below, then opened
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("notice");    // its beginning
        QTest::newRow("package that does not unpack") << "broken.upex" << QByteArray("not a tar archive")
                                                      << "无法解包 ";
        QTest::newRow("up file that is not an image") << "broken.up" << QByteArray(300, 'x') << "";
    }
    void failures_get_a_notice() {
        QFETCH(QString, file);
        QFETCH(QByteArray, content);
        QFETCH(QString, notice);
        const fs::path path = home() / file.toStdString();
        {
            std::ofstream out(path, std::ios::binary);
            out.write(content.data(), content.size());
        }
        // Has no answer function, so it rejects the notice and open_file can return.
        testing::modal_answerer answer;
        page->open_file(qt_path(path));
        const QStringList shown = notices(answer);
        QCOMPARE(shown.size(), 1);
        QVERIFY2(shown[0].startsWith(notice.isEmpty() ? qt_path(path) : notice), qPrintable(shown[0]));
        // The first line names the problem and the rest gives the reason; section('\n', 1) is
        // everything after the first line break and must not be empty.
        QVERIFY(shown[0].contains("\n") && shown[0].section('\n', 1).size() > 0);
        // A file that failed to open leaves nothing to save.
        QVERIFY(!window->pushButton_saveasnewfw->isEnabled());
    }
};

QTEST_MAIN(modifier_page_tests)
#include "modifier_page_tests.moc"
