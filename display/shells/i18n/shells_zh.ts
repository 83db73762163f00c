<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>TL</name>
    <message>
        <source>Starting Android…</source>
        <translation>正在启动 Android…</translation>
    </message>
    <message>
        <source>The app did not open. Close this window and try again.</source>
        <translation>应用没有打开。可以关掉这个窗口再试一次。</translation>
    </message>
    <message>
        <source>Android did not start. Restart it from Tarvel's settings, or see the logs in Tarvel's data folder.</source>
        <translation>Android 没能启动。可以在 Tarvel 的设置里重新启动，或查看 Tarvel 数据文件夹里的 logs。</translation>
    </message>
    <message>
        <source>This app is no longer in Android.</source>
        <translation>这个应用已经不在 Android 里了。</translation>
    </message>
    <message>
        <source>Android did not start. See the logs in Tarvel's data folder.</source>
        <translation>Android 没能启动。可以查看 Tarvel 数据文件夹里的 logs。</translation>
    </message>
</context>
</TS>
