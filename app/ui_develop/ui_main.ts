<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<!-- English texts of the main window form; the build compiles this file to ui_develop/ui_main.qm. -->
<TS version="2.1" language="en_US" sourcelanguage="zh_CN">
<context>
    <name>MainWindow</name>
    <message>
        <source>固件工具</source>
        <translation>Firmware tool</translation>
    </message>
    <message>
        <source>选择一个固件文件</source>
        <translation>Select a firmware file</translation>
    </message>
    <message>
        <source>打开串口</source>
        <translation>Open port</translation>
    </message>
    <message>
        <source>额定（8 N 1）波特率选择</source>
        <translation>Baud rate (8 N 1)</translation>
    </message>
    <message>
        <source>每隔</source>
        <translation>Every</translation>
    </message>
    <message>
        <source>秒自动发送</source>
        <translation>s auto send</translation>
    </message>
    <message>
        <source>发送</source>
        <translation>Send</translation>
    </message>
    <message>
        <source>另存为新的固件...</source>
        <translation>Save as new firmware...</translation>
    </message>
    <message>
        <source>设置</source>
        <translation>Settings</translation>
    </message>
    <message>
        <source>语言</source>
        <translation>Language</translation>
    </message>
    <message>
        <source>页面</source>
        <translation>Pages</translation>
    </message>
    <message>
        <source>开发配置...</source>
        <translation>Developer settings...</translation>
    </message>
    <message>
        <source>检查更新...</source>
        <translation>Check for updates...</translation>
    </message>
    <message>
        <source>固件烧录与串口调试</source>
        <translation>Firmware burning and serial console</translation>
    </message>
    <message>
        <source>固件修改</source>
        <translation>Firmware modifier</translation>
    </message>
</context>
</TS>
