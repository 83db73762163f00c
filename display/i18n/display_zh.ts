<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>TL</name>
    <message>
        <source>Back</source>
        <translation>返回</translation>
    </message>
    <message>
        <source>Go back (Esc)</source>
        <translation>返回上一页（Esc）</translation>
    </message>
    <message>
        <source>Settings…</source>
        <translation>设置…</translation>
    </message>
    <message>
        <source>Open Android Folder</source>
        <translation>打开 Android 文件夹</translation>
    </message>
    <message>
        <source>Restart </source>
        <translation>重新启动 </translation>
    </message>
    <message>
        <source>Quit </source>
        <translation>退出 </translation>
    </message>
    <message>
        <source>Edit</source>
        <translation>编辑</translation>
    </message>
    <message>
        <source>Clipboard</source>
        <translation>剪贴板</translation>
    </message>
    <message>
        <source>With Formatting</source>
        <translation>带格式</translation>
    </message>
    <message>
        <source>Plain Text</source>
        <translation>纯文本</translation>
    </message>
    <message>
        <source>View</source>
        <translation>显示</translation>
    </message>
    <message>
        <source>Desktop Window</source>
        <translation>电脑窗口</translation>
    </message>
    <message>
        <source>Phone Window</source>
        <translation>手机窗口</translation>
    </message>
    <message>
        <source>Reset Window Size</source>
        <translation>重置窗口大小</translation>
    </message>
    <message>
        <source>Window Kind</source>
        <translation>窗口类型</translation>
    </message>
    <message>
        <source>Default (Own Window)</source>
        <translation>跟随默认（独立窗口）</translation>
    </message>
    <message>
        <source>Own Window</source>
        <translation>独立窗口</translation>
    </message>
    <message>
        <source>Split Screen</source>
        <translation>分屏窗口</translation>
    </message>
    <message>
        <source>Default (Split Screen)</source>
        <translation>跟随默认（分屏窗口）</translation>
    </message>
    <message>
        <source>Devices</source>
        <translation>设备</translation>
    </message>
    <message>
        <source>Sound</source>
        <translation>声音</translation>
    </message>
    <message>
        <source>Microphone</source>
        <translation>麦克风</translation>
    </message>
    <message>
        <source>Camera</source>
        <translation>摄像头</translation>
    </message>
    <message>
        <source>Mouse</source>
        <translation>鼠标</translation>
    </message>
    <message>
        <source>Default (Mouse)</source>
        <translation>跟随默认（键鼠）</translation>
    </message>
    <message>
        <source>Default (Touch)</source>
        <translation>跟随默认（触摸）</translation>
    </message>
    <message>
        <source>Touch</source>
        <translation>触摸</translation>
    </message>
    <message>
        <source>Switch Mouse / Touch</source>
        <translation>切换键鼠 / 触摸</translation>
    </message>
    <message>
        <source>Scrolling</source>
        <translation>滚动</translation>
    </message>
    <message>
        <source>Default (Wheel)</source>
        <translation>跟随默认（滚轮）</translation>
    </message>
    <message>
        <source>Default (Drag)</source>
        <translation>跟随默认（拖动）</translation>
    </message>
    <message>
        <source>Drag</source>
        <translation>拖动</translation>
    </message>
    <message>
        <source>Wheel</source>
        <translation>滚轮</translation>
    </message>
    <message>
        <source>Window</source>
        <translation>窗口</translation>
    </message>
    <message>
        <source>Minimize</source>
        <translation>最小化</translation>
    </message>
    <message>
        <source>Zoom</source>
        <translation>缩放</translation>
    </message>
    <message>
        <source>Enter Full Screen</source>
        <translation>进入全屏幕</translation>
    </message>
    <message>
        <source>Bring All to Front</source>
        <translation>前置全部窗口</translation>
    </message>
</context>
</TS>
