#include "logcapture.h"
#include "messagebox.h"
#include "settings.h"
#include "stationstartup.h"
#include "testenvironment.h"
#include "testmain.h"
#include "transferfailure.h"

#include <functional>

using Getter = std::function<QVariant()>;
Q_DECLARE_METATYPE(Getter)

namespace {
#define GETTER(name) std::make_pair(QStringLiteral(#name), Getter([] { return QVariant(Settings::name()); }))
template <typename... Entries> QMap<QString, Getter> mapOf(Entries... entries)
{
    return {entries...};
}
const QMap<QString, Getter>& getters()
{
    static const QMap<QString, Getter> all = mapOf(
        GETTER(EndpointURL), GETTER(ImageServerURL), GETTER(DeviceConfigPath), GETTER(DeviceConfigTargetPath),
        GETTER(ImagePath), GETTER(FlashScriptPath), GETTER(FlashScriptName), GETTER(LogPath),
        GETTER(TestLogPath), GETTER(TestScriptTestTaster), GETTER(TestScriptResetTaster), GETTER(TestScript),
        GETTER(EndTestServerScript), GETTER(DisableProductionTestScript), GETTER(RealyModuleCLIScript),
        GETTER(ReadMacScript), GETTER(Python), GETTER(UserNameImage), GETTER(PasswordImage),
        GETTER(Authorization), GETTER(NimbrelSystem));
    return all;
}
#undef GETTER

QVariantList readAll()
{
    QVariantList values;
    for (const Getter& read : getters())
        values << read();
    return values;
}

QByteArray contentOf(const QString& fileName)
{
    QFile file(fileName);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Empty content puts a folder where the file belongs: unreadable even for root.
void put(const QString& fileName, const QByteArray& content)
{
    QFile::remove(fileName);
    QFile file(fileName);
    if (content.isEmpty() ? !QDir().mkpath(fileName)
                          : !file.open(QIODevice::WriteOnly) || !file.write(content))
        qFatal("cannot put %s", qPrintable(fileName));
}

} // namespace

class TestSettings : public QObject
{
    Q_OBJECT
private slots:
    void fileContent_data();
    void fileContent();
    void unusableFile_data();
    void unusableFile();
};

void TestSettings::fileContent_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<Getter>("getter");
    QTest::addColumn<QVariant>("expected");
    QTest::addColumn<QString>("logLine"); // empty: nothing is logged

    // one line "key=value", also the row's name; the key names the getter
    auto row = [](const QByteArray& line, const QVariant& expected, const QString& logLine = QString()) {
        QTest::newRow(line.constData())
            << "[General]\n" + line + "\n"
            << getters().value(QString::fromUtf8(line.left(line.indexOf('=')))) << expected << logLine;
    };
    row("UserNameImage=Jürgen Größe", QStringLiteral("Jürgen Größe"));
    row("PasswordImage=pä€ß", QStringLiteral("pä€ß"));
    row(R"(UserNameImage=J\xfcrgen \x20ac)", QStringLiteral("Jürgen €")); // escapes older versions wrote
    row("UserNameImage=geh,eim", QStringLiteral("geh,eim"));
    row("Python=a, b", QStringLiteral("a,b"));
    row("Python=a,", QStringLiteral("a,"));
    row("Python=@x,y", QStringLiteral("@x,y"));
    row("EndpointURL=http://127.0.0.1:9/a,b", QUrl(QStringLiteral("http://127.0.0.1:9/a,b")));
    row(R"(Authorization="Bearer a;b")", QByteArray("Bearer a;b"));
    row(R"(PasswordImage="a\"b\\c, d")", QStringLiteral(R"(a"b\c, d)"));
    row(R"(FlashScriptPath="  x")", QStringLiteral("  x"));
    row("DeviceConfigPath=", QString());
    row("EndpointURL=http://[::1", QUrl(QStringLiteral("http://[::1")));
    QTest::newRow("Endpoint field without credentials")
        << QByteArray("[General]\nEndpointURL=http://user:secret@127.0.0.1:9/api\n")
        << Getter([] { return QVariant(StationStartup::endpointText()); })
        << QVariant(QStringLiteral("http://127.0.0.1:9/api")) << QString();
    QTest::newRow("logged text without query, user info or secret")
        << QByteArray("[General]\nAuthorization=Bearer ä+b\nPasswordImage=abc\n") << Getter([] {
               return QVariant(withoutSecrets("http://u:p@127.0.0.1/a?serialNumber=1 Bearer ä+b abc"));
           })
        << QVariant(QStringLiteral("http://127.0.0.1/a *** abc")) << QString();
    for (const char* value : {"true", "1", "YES", "Ja", "\" On \""})
        row(QByteArray("NimbrelSystem=") + value, true);
    for (const char* value : {"False", "0", "no", "NEIN", "\" off \""})
        row(QByteArray("NimbrelSystem=") + value, false);
    for (const char* value : {"2", "nope", ""})
        row(QByteArray("NimbrelSystem=") + value, false,
            QStringLiteral("Invalid NimbrelSystem value \"%1\"").arg(value));
}

void TestSettings::fileContent()
{
    QFETCH(QByteArray, file);
    QFETCH(Getter, getter);
    QFETCH(QVariant, expected);
    QFETCH(QString, logLine);

    TestEnvironment env;
    const QString fileName = env.settings()->fileName();
    put(fileName, file);
    env.reopenSettings();
    LogCapture log;
    QCOMPARE(getter(), expected);
    QCOMPARE(contentOf(fileName), file); // a key that is there is never written back
    if (logLine.isEmpty())
        QCOMPARE(log.lines(), QStringList());
    else
        QVERIFY2(log.contains(logLine), qPrintable(log.lines().join('\n')));
}

void TestSettings::unusableFile_data()
{
    QTest::addColumn<QByteArray>("content"); // empty: a folder where the file belongs
    QTest::addColumn<bool>("whileRunning");  // broken after the station started
    QTest::addColumn<QString>("reason");

    const QByteArray unclosed("[General\nPython=from-the-file\n");
    QTest::newRow("folder") << QByteArray() << false << "Ordner";
    QTest::newRow("section without ]") << unclosed << false << "Formatfehler";
    QTest::newRow("line without =") << QByteArray("[General]\nPython=from-the-file\nPython python3\n")
                                    << false << "Formatfehler";
    QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF[General]\nPython=from-the-file\n") << false
                                     << "BOM";
    QTest::newRow("saved as Latin-1")
        << QByteArray("[General]\nUserNameImage=J\xfcrgen\n") << false << "UTF-8";
    QTest::newRow("section without ] while running") << unclosed << true << "Formatfehler";
}

void TestSettings::unusableFile()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, whileRunning);
    QFETCH(QString, reason);

    TestEnvironment env;
    const QString fileName = env.settings()->fileName();
    QFile::remove(fileName);
    env.reopenSettings();
    const QVariantList defaults = readAll();
    env.reopenSettings(); // missing keys got their default written, read back as written
    for (const QString& key : getters().keys())
        QVERIFY2(Settings::contains(key), qPrintable(key));
    QCOMPARE(readAll(), defaults);
    QFile::remove(fileName);
    if (!whileRunning)
        put(fileName, content);
    LogCapture log;
    env.reopenSettings();
    StationStartup::showSettingsProblem(nullptr, *env.settings());
    const QStringList boxes = MessageBox::takeShownTextsForTesting();
    if (whileRunning) {
        Settings::Python(); // a default written before the file broke must not be written after
        put(fileName, content);
    }

    QCOMPARE(readAll(), defaults);
    env.reopenSettings(); // the holder's end, where QSettings writes out what it holds
    if (content.isEmpty())
        QVERIFY(QFileInfo(fileName).isDir() && QDir(fileName).isEmpty());
    else
        QCOMPARE(contentOf(fileName), content);
    QVERIFY2(log.contains(reason), qPrintable(log.lines().join('\n')));
    QCOMPARE(boxes.size(), whileRunning ? 0 : 1);
    for (const QString& box : boxes)
        QVERIFY2(box.contains(fileName) && box.contains(reason), qPrintable(box));
}

NIMBREL_TEST_MAIN(TestSettings)
#include "tst_settings.moc"
