<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>AppDelegate</name>
    <message>
        <source>设置</source>
        <translation>Settings</translation>
    </message>
    <message>
        <source>采样率</source>
        <translation>Sample Rate</translation>
    </message>
</context>
<context>
    <name>MainWindow</name>
    <message>
        <source>文件</source>
        <translation>File</translation>
    </message>
    <message>
        <source>打开...</source>
        <translation>Open…</translation>
    </message>
    <message>
        <source>存储...</source>
        <translation>Save…</translation>
    </message>
    <message>
        <source>退出</source>
        <translation>Quit</translation>
    </message>
</context>
<context>
    <name>QFileDialog</name>
    <message>
        <source>Settings (*.zyl)</source>
        <translation>Settings (*.zyl)</translation>
    </message>
    <message>
        <source>Export Settings</source>
        <translation>Export Settings</translation>
    </message>
    <message>
        <source>Import Settings</source>
        <translation>Import Settings</translation>
    </message>
</context>
<context>
    <name>ZYLBLView</name>
    <message>
        <source>软件播放</source>
        <translation>Software Playback</translation>
    </message>
</context>
<context>
    <name>ZYLBRView</name>
    <message>
        <source>虚拟录制</source>
        <translation>Loopback</translation>
    </message>
</context>
<context>
    <name>ZYLBottomView</name>
    <message>
        <source>序列号</source>
        <translation>SN</translation>
    </message>
    <message>
        <source>固件</source>
        <translation>Firmware</translation>
    </message>
    <message>
        <source>采样率</source>
        <translation>Sample Rate</translation>
    </message>
</context>
<context>
    <name>ZYLHardwareOutView</name>
    <message>
        <source>硬件输出</source>
        <translation>Hardware Output</translation>
    </message>
</context>
<context>
    <name>ZYLHomeBaseView</name>
    <message>
        <source>硬件输入</source>
        <translation>Hardware Input</translation>
    </message>
</context>
<context>
    <name>ZYLMicINView</name>
    <message>
        <source>硬件输入</source>
        <translation>Hardware Input</translation>
    </message>
</context>
</TS>
