/*
 * Checks platform::ChooseSaveFileName against the real QFileDialog it opens. AnswerSaveDialog is
 * called before the choice, and queues a zero-delay callback that runs inside the dialog's modal
 * loop. That callback checks the dialog's settings, then accepts or rejects it. The tests expect a
 * full path with the default or chosen suffix, an empty name on cancel, and the picked filter
 * written back into the request.
 */
#include "platform/gui/file_dialog.h"

#include <QApplication>
#include <QFileDialog>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

// Runs once the dialog is up: checks it, then answers or cancels it.
void AnswerSaveDialog(const std::function<void(QFileDialog&)>& answer)
{
    // With no QFileDialog modal, the failure is recorded and any other modal widget is closed, so
    // the call under test returns rather than waiting.
    QTimer::singleShot(0, [answer] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog) {
            ADD_FAILURE() << "no save dialog came up";
            if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
            return;
        }
        answer(*dialog);
    });
}

TEST(SaveDialog, AsksForATextFileAndAddsTheSuffix)
{
    QTemporaryDir dir;
    // The fourth field, the selected filter, starts empty here.
    platform::SaveDialogRequest request{"Save Trace Route Results", "Text Documents (*.txt)", "txt", {}};
    AnswerSaveDialog([&](QFileDialog& dialog) {
        EXPECT_EQ(dialog.windowTitle(), "Save Trace Route Results");
        EXPECT_EQ(dialog.acceptMode(), QFileDialog::AcceptSave);
        EXPECT_EQ(dialog.nameFilters(), QStringList{"Text Documents (*.txt)"});
        EXPECT_EQ(dialog.defaultSuffix(), "txt");
        // Overwrite confirmation must stay on.
        EXPECT_FALSE(dialog.testOption(QFileDialog::DontConfirmOverwrite));
        dialog.setDirectory(dir.path());
        dialog.selectFile(dir.filePath("trace"));
        static_cast<QDialog&>(dialog).accept();  // as the Save button does
    });
    // The typed name "trace" must come back with .txt added.
    EXPECT_EQ(platform::ChooseSaveFileName(nullptr, request), dir.filePath("trace.txt"));
}

TEST(SaveDialog, CancelGivesNoName)
{
    AnswerSaveDialog([](QFileDialog& dialog) { dialog.reject(); });
    platform::SaveDialogRequest request{"Save Multi Ping Results", "Text Documents (*.txt)", "txt", {}};
    // Rejecting the dialog yields an empty name.
    EXPECT_EQ(platform::ChooseSaveFileName(nullptr, request), "");
}

TEST(SaveDialog, ANameWithoutExtensionGetsTheChosenFilters)
{
    QTemporaryDir dir;
    platform::SaveDialogRequest request{"Save Multi Ping Results",
                                        "Text Documents (*.txt);;CSV (*.csv);;JSON (*.json)", "txt",
                                        "Text Documents (*.txt)"};
    AnswerSaveDialog([&](QFileDialog& dialog) {
        EXPECT_EQ(dialog.nameFilters(),
                  (QStringList{"Text Documents (*.txt)", "CSV (*.csv)", "JSON (*.json)"}));
        // The request's fourth field preselects the dialog's filter.
        EXPECT_EQ(dialog.selectedNameFilter(), "Text Documents (*.txt)");
        dialog.setDirectory(dir.path());
        dialog.selectNameFilter("CSV (*.csv)");
        emit dialog.filterSelected("CSV (*.csv)");  // as the filter box does when the user picks one
        dialog.selectFile(dir.filePath("pings"));
        static_cast<QDialog&>(dialog).accept();
    });
    // Because CSV was picked, "pings" gets .csv rather than the txt default, and the request
    // records that filter.
    EXPECT_EQ(platform::ChooseSaveFileName(nullptr, request), dir.filePath("pings.csv"));
    EXPECT_EQ(request.selectedFilter, "CSV (*.csv)");
}

}  // namespace
