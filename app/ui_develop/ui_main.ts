<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<!-- English texts of the program; the build compiles this file to ui_develop/ui_main.qm. -->
<TS version="2.1" language="en_US" sourcelanguage="zh_CN">
<context>
    <name>Dialog</name>
    <message>
        <source>配置信息</source>
        <translation>Settings</translation>
    </message>
</context>
<context>
    <name>DialogAddPsm</name>
    <message>
        <source>添加PSM新变量</source>
        <translation>Add a PSM variable</translation>
    </message>
    <message>
        <source>名称</source>
        <translation>Name</translation>
    </message>
    <message>
        <source>值</source>
        <translation>Value</translation>
    </message>
    <message>
        <source>按照字符串方式编辑</source>
        <translation>Edit as text</translation>
    </message>
</context>
<context>
    <name>Dialog_psmp</name>
    <message>
        <source>PSMP修改</source>
        <translation>PSM variables</translation>
    </message>
    <message>
        <source>删除选中成员</source>
        <translation>Delete the selected variable</translation>
    </message>
    <message>
        <source>添加成员</source>
        <translation>Add a variable</translation>
    </message>
    <message>
        <source>更新固件文件</source>
        <translation>Update the firmware file</translation>
    </message>
</context>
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
<context>
    <name>corvane::AutoCloseDialog</name>
    <message>
        <source>提示</source>
        <translation>Note</translation>
    </message>
</context>
<context>
    <name>corvane::CmdItemWidget</name>
    <message>
        <source>右击发送...</source>
        <translation>Right-click to send...</translation>
    </message>
</context>
<context>
    <name>corvane::main_window</name>
    <message>
        <source>The burn service did not start: %1.</source>
        <translation>The burn service did not start: %1.</translation>
    </message>
    <message>
        <source>Burn service</source>
        <translation>Burn service</translation>
    </message>
</context>
<context>
    <name>corvane::psm_known_names</name>
    <message>
        <source>客户名称</source>
        <translation>Customer name</translation>
    </message>
    <message>
        <source>芯片型号</source>
        <translation>Chip model</translation>
    </message>
    <message>
        <source>方案名称</source>
        <translation>Board name</translation>
    </message>
    <message>
        <source>蓝牙名称</source>
        <translation>Bluetooth name</translation>
    </message>
    <message>
        <source>蓝牙地址</source>
        <translation>Bluetooth address</translation>
    </message>
    <message>
        <source>SN序列号</source>
        <translation>Serial number</translation>
    </message>
    <message>
        <source>频偏校准信息</source>
        <translation>Frequency drift calibration</translation>
    </message>
    <message>
        <source>RF参数信息</source>
        <translation>RF parameters</translation>
    </message>
    <message>
        <source>开关机方式
(开关机码/中间电平/5V常在/vbus out)</source>
        <translation>Power on/off mode
(power key code / middle level / 5 V always on / vbus out)</translation>
    </message>
    <message>
        <source>配对标记</source>
        <translation>Paired flag</translation>
    </message>
    <message>
        <source>左右耳信息</source>
        <translation>Left or right ear</translation>
    </message>
    <message>
        <source>电池电量信息</source>
        <translation>Battery level</translation>
    </message>
    <message>
        <source>公版开关</source>
        <translation>Reference design switch</translation>
    </message>
    <message>
        <source>公版固件版本号</source>
        <translation>Reference firmware version</translation>
    </message>
    <message>
        <source>客户固件版本号</source>
        <translation>Customer firmware version</translation>
    </message>
</context>
<context>
    <name>corvane::upTreeView</name>
    <message>
        <source>系统信息存储在Flash的变量(可右键点击修改)</source>
        <translation>System settings kept as variables in the flash (right-click to change)</translation>
    </message>
    <message>
        <source> jpg开机图像(可右键点击修改)</source>
        <translation> JPEG boot picture (right-click to change)</translation>
    </message>
    <message>
        <source>皮肤资源(可右键点击修改)</source>
        <translation>Skin pictures (right-click to change)</translation>
    </message>

    <message>
        <source>固件中图像个数： %1
正在制作图像...</source>
        <translation>Pictures in the firmware: %1
Making the pictures...</translation>
    </message>
</context>
<context>
    <name>corvane::win_bron</name>
    <message>
        <source>右击打开文件位置</source>
        <translation>Right-click to open the file's folder</translation>
    </message>

    <message>
        <source>%1 was read back into %2</source>
        <translation>%1 was read back into %2</translation>
    </message>
    <message>
        <source>read back into %1</source>
        <translation>read back into %1</translation>
    </message>
    <message>
        <source>Not burned</source>
        <translation>Not burned</translation>
    </message>
    <message>
        <source>Burn this image?</source>
        <translation>Burn this image?</translation>
    </message>
    <message>
        <source>%1.

Burn it all the same?</source>
        <translation>%1.

Burn it all the same?</translation>
    </message>
</context>
<context>
    <name>corvane::win_extend</name>
    <message>
        <source>鼠标右键点击“PICS”分区可替换皮肤图像。
鼠标右键点击“WELC”分区可替换开机画面。
鼠标右键点击“PSMP”分区可修改Flash变量。</source>
        <translation>Right-click the “PICS” partition to replace the skin pictures.
Right-click the “WELC” partition to replace the boot picture.
Right-click the “PSMP” partition to change the flash variables.</translation>
    </message>
    <message>
        <source>鼠标右键点击“dail”目录可替换预置表盘。
鼠标右键点击其他区域可自定义预置资料。
鼠标右键点击 fixed_xxxx.dial文件可预览缩率图。</source>
        <translation>Right-click the “dial” folder to replace the preset watch faces.
Right-click anywhere else to change other preset files.
Right-click a fixed_xxxx.dial file to see its thumbnail.</translation>
    </message>

    <message>
        <source>无法创建工作目录 corvane_upex_tmp。</source>
        <translation>The working folder corvane_upex_tmp cannot be made.</translation>
    </message>
    <message>
        <source>不能打开工作目录中的文件：
</source>
        <translation>A file in the working folder cannot be opened:
</translation>
    </message>
    <message>
        <source>无法解包 </source>
        <translation>Cannot unpack </translation>
    </message>
    <message>
        <source>包中没有 .up 固件文件。</source>
        <translation>The package holds no .up firmware file.</translation>
    </message>
    <message>
        <source>无法写入工作副本 </source>
        <translation>Cannot write the working copy </translation>
    </message>
    <message>
        <source>请选择 .up 或 .upex 文件：
</source>
        <translation>Choose a .up or .upex file:
</translation>
    </message>
    <message>
        <source>修改开机画面</source>
        <translation>Replace the boot picture</translation>
    </message>
    <message>
        <source>修改皮肤图标</source>
        <translation>Replace the skin pictures</translation>
    </message>
    <message>
        <source>修改 PSMP 变量</source>
        <translation>Change the PSM variables</translation>
    </message>
    <message>
        <source>导入预置表盘...   (原始 .dail 文件)</source>
        <translation>Import preset watch faces...   (original .dial files)</translation>
    </message>
    <message>
        <source>无法读取表盘缩略图：
</source>
        <translation>The dial's thumbnail cannot be read:
</translation>
    </message>
    <message>
        <source>自定义其他预置内容...</source>
        <translation>Change other preset files...</translation>
    </message>
    <message>
        <source>文件夹中没有图像文件：
</source>
        <translation>The folder holds no pictures:
</translation>
    </message>
    <message>
        <source>修改后的固件无法读取：
</source>
        <translation>The changed firmware cannot be read:
</translation>
    </message>
    <message>
        <source>选择多个 .dial 文件</source>
        <translation>Choose .dial files</translation>
    </message>
    <message>
        <source>预置表盘未导入：
</source>
        <translation>The preset watch faces were not imported:
</translation>
    </message>
    <message>
        <source>以下表盘文件无法处理：</source>
        <translation>These dial files cannot be used: </translation>
    </message>
    <message>
        <source>无法打开工作目录。</source>
        <translation>The working folder cannot be opened.</translation>
    </message>
    <message>
        <source>新固件不能覆盖打开的文件：
</source>
        <translation>The new firmware must not replace the opened file:
</translation>
    </message>
    <message>
        <source>新固件不能保存在工作目录中：
</source>
        <translation>The new firmware must not be saved in the working folder:
</translation>
    </message>
    <message>
        <source>无法写入工作副本：
</source>
        <translation>Cannot write the working copy:
</translation>
    </message>
    <message>
        <source>无法保存 </source>
        <translation>Cannot save </translation>
    </message>
    <message>
        <source>已保存 </source>
        <translation>Saved </translation>
    </message>
</context>
<context>
    <name>corvane::win_serial</name>
    <message>
        <source>关闭串口</source>
        <translation>Close port</translation>
    </message>
    <message>
        <source>打开串口</source>
        <translation>Open port</translation>
    </message>
    <message>
        <source>已开启固件读取能力, 重启该软件或重新挂载设备后生效!</source>
        <translation>Reading devices back is enabled; it takes effect after a restart of the program or when devices are attached again!</translation>
    </message>
    <message>
        <source>Cannot write %1: %2</source>
        <translation>Cannot write %1: %2</translation>
    </message>
    <message>
        <source>清空</source>
        <translation>Clear</translation>
    </message>
    <message>
        <source>保存</source>
        <translation>Save</translation>
    </message>
    <message>
        <source>自动保存文件...</source>
        <translation>Save automatically to a file...</translation>
    </message>
</context>
<context>
    <name>corvane::window_setting</name>
    <message>
        <source>自动下载:</source>
        <translation>Burn new devices automatically:</translation>
    </message>
    <message>
        <source>烧录完后自动重启:</source>
        <translation>Restart after burning:</translation>
    </message>
    <message>
        <source>烧录完重启后恢复出厂设置:</source>
        <translation>Factory reset after the restart:</translation>
    </message>
    <message>
        <source>仅擦除:</source>
        <translation>Erase only:</translation>
    </message>
    <message>
        <source>频偏校准（清除PSM变量）:</source>
        <translation>Frequency drift calibration (clears PSM variables):</translation>
    </message>
    <message>
        <source>蓝牙地址递增基数:</source>
        <translation>Bluetooth address increment:</translation>
    </message>
    <message>
        <source>蓝牙地址基值:</source>
        <translation>Bluetooth address base:</translation>
    </message>
</context>
</TS>
