// Renders the program icon's SVG source to a Windows icon file:
// corvane-make-icon SOURCE.svg TARGET.ico (the build runs it).

#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <cstdio>

// Reads the SVG scaled to 256 by 256 pixels and writes it as a single icon image with alpha. The
// exit code is 2 for a wrong number of arguments and 1 when reading or writing fails.
int main(int argc, char* argv[]) {
    // Must precede the application object, which picks its platform on construction; offscreen
    // needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: corvane-make-icon SOURCE.svg TARGET.ico\n");
        return 2;
    }
    QImageReader reader(QString::fromLocal8Bit(argv[1]));
    reader.setScaledSize(QSize(256, 256));
    QImage image = reader.read();
    if (image.isNull()) {
        std::fprintf(stderr, "corvane-make-icon: %s: %s\n", argv[1], qPrintable(reader.errorString()));
        return 1;
    }
    QImageWriter writer(QString::fromLocal8Bit(argv[2]), "ico");
    if (!writer.write(image.convertToFormat(QImage::Format_ARGB32))) {
        std::fprintf(stderr, "corvane-make-icon: %s: %s\n", argv[2], qPrintable(writer.errorString()));
        return 1;
    }
    return 0;
}
