<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>TL</name>
    <message>
        <source>Open</source>
        <translation>打开</translation>
    </message>
    <message>
        <source>Show</source>
        <translation>显示</translation>
    </message>
    <message>
        <source>Share with the Android app</source>
        <translation>与 Android App 共享</translation>
    </message>
    <message>
        <source>Choose a window or a screen for the Android app to see:</source>
        <translation>选择要让 Android App 看到的窗口或屏幕：</translation>
    </message>
    <message>
        <source>The Android app sees what you chose. Choose another window or screen to show it instead:</source>
        <translation>Android App 正看到你选的内容。可选择另一个窗口或屏幕来改为共享它：</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>关闭</translation>
    </message>
    <message>
        <source>Filter</source>
        <translation>过滤</translation>
    </message>
    <message>
        <source>Share</source>
        <translation>共享</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>Screen</source>
        <translation>屏幕</translation>
    </message>
    <message>
        <source>(untitled)</source>
        <translation>（无标题）</translation>
    </message>
    <message>
        <source>Pictures</source>
        <translation>图片</translation>
    </message>
    <message>
        <source>Files</source>
        <translation>文件</translation>
    </message>
    <message>
        <source>Choose</source>
        <translation>选取</translation>
    </message>
    <message>
        <source>pictures</source>
        <translation>图片</translation>
    </message>
    <message>
        <source>files</source>
        <translation>文件</translation>
    </message>
    <message>
        <source>Choose %1</source>
        <translation>选取%1</translation>
    </message>
    <message>
        <source>Choose %2 for “%1”</source>
        <translation>选取要给“%1”的%2</translation>
    </message>
    <message>
        <source> (up to %1)</source>
        <translation>（最多 %1 个）</translation>
    </message>
    <message>
        <source>Use Android's Picker…</source>
        <translation>使用 Android 的选择器…</translation>
    </message>
    <message>
        <source>Save to Downloads</source>
        <translation>存储到“下载”</translation>
    </message>
    <message>
        <source>Save As…</source>
        <translation>存储为…</translation>
    </message>
    <message>
        <source>Copy</source>
        <translation>拷贝</translation>
    </message>
    <message>
        <source>Downloads</source>
        <translation>“下载”</translation>
    </message>
    <message>
        <source>Save</source>
        <translation>存储</translation>
    </message>
    <message>
        <source>Choose a folder for these %1 items</source>
        <translation>选择存放这 %1 项的文件夹</translation>
    </message>
    <message>
        <source>%1 and others (%2 items)</source>
        <translation>%1 等 %2 项</translation>
    </message>
    <message>
        <source>Saved to %1</source>
        <translation>已存储到%1</translation>
    </message>
    <message>
        <source>Shared Text.txt</source>
        <translation>分享的文字.txt</translation>
    </message>
    <message>
        <source>Link</source>
        <translation>链接</translation>
    </message>
    <message>
        <source>Reply</source>
        <translation>回复</translation>
    </message>
    <message>
        <source>Reply…</source>
        <translation>回复…</translation>
    </message>
    <message>
        <source>Send</source>
        <translation>发送</translation>
    </message>
</context>
</TS>
