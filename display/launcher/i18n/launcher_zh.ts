<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>TL</name>
    <message>
        <source>%1 bytes</source>
        <translation>%1 字节</translation>
    </message>
    <message>
        <source>1 byte</source>
        <translation>1 字节</translation>
    </message>
    <message>
        <source>%1 files</source>
        <translation>%1 个文件</translation>
    </message>
    <message>
        <source>%1 windows</source>
        <translation>%1 个窗口</translation>
    </message>
    <message>
        <source>.apk, .apks and .xapk</source>
        <translation>支持 .apk、.apks 和 .xapk</translation>
    </message>
    <message>
        <source>Add to Launchpad</source>
        <translation>添加到启动台</translation>
    </message>
    <message>
        <source>All Apps</source>
        <translation>全部应用</translation>
    </message>
    <message>
        <source>All</source>
        <translation>全部</translation>
    </message>
    <message>
        <source>Also delete the Android data (%1: installed apps, signed-in accounts)</source>
        <translation>同时删除 Android 数据（%1：装过的应用、登录过的账号）</translation>
    </message>
    <message>
        <source>Android Apps</source>
        <translation>Android 应用</translation>
    </message>
    <message>
        <source>Android apps</source>
        <translation>Android 应用</translation>
    </message>
    <message>
        <source>Android is starting</source>
        <translation>Android 正在启动</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>Cannot read %1</source>
        <translation>无法读取 %1</translation>
    </message>
    <message>
        <source>Choose Android apps to install (.apk, .apks, .xapk)</source>
        <translation>选择要安装的 Android 应用（.apk、.apks、.xapk）</translation>
    </message>
    <message>
        <source>Clear Cache</source>
        <translation>清除缓存</translation>
    </message>
    <message>
        <source>Clear Data</source>
        <translation>清除数据</translation>
    </message>
    <message>
        <source>Clear Data…</source>
        <translation>清除数据…</translation>
    </message>
    <message>
        <source>Clear Recent</source>
        <translation>清除最近使用</translation>
    </message>
    <message>
        <source>Clear the data of “%1”?</source>
        <translation>清除“%1”的数据？</translation>
    </message>
    <message>
        <source>Clear</source>
        <translation>清除</translation>
    </message>
    <message>
        <source>Cleared the cache of “%1”</source>
        <translation>已清除“%1”的缓存</translation>
    </message>
    <message>
        <source>Cleared the cache of “%1”: %2 freed</source>
        <translation>已清除“%1”的缓存，释放了 %2</translation>
    </message>
    <message>
        <source>Cleared the data of “%1”</source>
        <translation>已清除“%1”的数据</translation>
    </message>
    <message>
        <source>Clearing the cache of “%1”…</source>
        <translation>正在清除“%1”的缓存…</translation>
    </message>
    <message>
        <source>Clearing the data of “%1”…</source>
        <translation>正在清除“%1”的数据…</translation>
    </message>
    <message>
        <source>Copied %1</source>
        <translation>已拷贝 %1</translation>
    </message>
    <message>
        <source>Copy Package Name</source>
        <translation>拷贝包名</translation>
    </message>
    <message>
        <source>Could not clear the cache of “%1”: %2</source>
        <translation>没能清除“%1”的缓存：%2</translation>
    </message>
    <message>
        <source>Could not clear the data of “%1”: %2</source>
        <translation>没能清除“%1”的数据：%2</translation>
    </message>
    <message>
        <source>Could not install (%1)</source>
        <translation>安装失败（%1）</translation>
    </message>
    <message>
        <source>Could not install: Android gave no reason</source>
        <translation>安装失败：Android 没有给出原因</translation>
    </message>
    <message>
        <source>Could not start the uninstaller</source>
        <translation>没能启动卸载程序</translation>
    </message>
    <message>
        <source>Could not uninstall “%1”: %2</source>
        <translation>没能卸载“%1”：%2</translation>
    </message>
    <message>
        <source>Drag here to install</source>
        <translation>拖到这里安装</translation>
    </message>
    <message>
        <source>Drop to install</source>
        <translation>松开以安装</translation>
    </message>
    <message>
        <source>Force Stop</source>
        <translation>强制停止</translation>
    </message>
    <message>
        <source>Force-stopping “%1”…</source>
        <translation>正在强制停止“%1”…</translation>
    </message>
    <message>
        <source>Hide Launcher</source>
        <translation>隐藏启动器</translation>
    </message>
    <message>
        <source>Hide</source>
        <translation>隐藏</translation>
    </message>
    <message>
        <source>Install APK…</source>
        <translation>安装 APK…</translation>
    </message>
    <message>
        <source>Install stopped</source>
        <translation>已停止安装</translation>
    </message>
    <message>
        <source>Install</source>
        <translation>安装</translation>
    </message>
    <message>
        <source>Installed</source>
        <translation>安装完成</translation>
    </message>
    <message>
        <source>Installing %1…</source>
        <translation>正在安装 %1…</translation>
    </message>
    <message>
        <source>More</source>
        <translation>更多</translation>
    </message>
    <message>
        <source>No apps opened yet</source>
        <translation>还没有打开过应用</translation>
    </message>
    <message>
        <source>No apps running</source>
        <translation>没有正在运行的应用</translation>
    </message>
    <message>
        <source>Not enough space: %1 left on the disk Tarvel's data is on. Free some space and try again</source>
        <translation>空间不足：Tarvel 数据所在的磁盘只剩 %1，清理一些空间后再试</translation>
    </message>
    <message>
        <source>Not enough space: free some disk space and try again</source>
        <translation>空间不足：清理一些磁盘空间后再试</translation>
    </message>
    <message>
        <source>Nothing found for “%1”</source>
        <translation>没有找到“%1”</translation>
    </message>
    <message>
        <source>Open</source>
        <translation>打开</translation>
    </message>
    <message>
        <source>Quit Tarvel</source>
        <translation>退出 Tarvel</translation>
    </message>
    <message>
        <source>Ready · %1 windows</source>
        <translation>已就绪 · %1 个窗口</translation>
    </message>
    <message>
        <source>Ready</source>
        <translation>已就绪</translation>
    </message>
    <message>
        <source>Recent</source>
        <translation>最近使用</translation>
    </message>
    <message>
        <source>Remove from Launchpad</source>
        <translation>从启动台移除</translation>
    </message>
    <message>
        <source>Remove from Recent</source>
        <translation>从最近使用中移除</translation>
    </message>
    <message>
        <source>Restart Tarvel</source>
        <translation>重新启动 Tarvel</translation>
    </message>
    <message>
        <source>Running</source>
        <translation>运行中</translation>
    </message>
    <message>
        <source>Search Results</source>
        <translation>搜索结果</translation>
    </message>
    <message>
        <source>Show Window</source>
        <translation>显示窗口</translation>
    </message>
    <message>
        <source>Show in Finder</source>
        <translation>在 Finder 中显示</translation>
    </message>
    <message>
        <source>Starting</source>
        <translation>正在启动</translation>
    </message>
    <message>
        <source>Starting…</source>
        <translation>正在启动…</translation>
    </message>
    <message>
        <source>Stop installing</source>
        <translation>停止安装</translation>
    </message>
    <message>
        <source>Stopping the install…</source>
        <translation>正在停止安装…</translation>
    </message>
    <message>
        <source>The app and its data will be deleted.</source>
        <translation>应用和它的数据都会被删除。</translation>
    </message>
    <message>
        <source>The app goes back to as it was installed: sign-ins, settings and downloads are deleted; the app stays. It is closed if running.</source>
        <translation>应用会回到刚安装时的样子：登录状态、设置和下载的内容都会删除，应用本身保留。正在运行的话会被关掉。</translation>
    </message>
    <message>
        <source>This removes Tarvel from Applications, its Android system files, its settings and its permissions (microphone, camera, location). An administrator password is needed once.</source>
        <translation>会删除“应用程序”里的 Tarvel、它的 Android 系统文件、设置和系统授权（麦克风、摄像头、定位）。需要输入一次管理员密码。</translation>
    </message>
    <message>
        <source>Too late to stop: the app was updated already</source>
        <translation>来不及停止：应用已经更新好了</translation>
    </message>
    <message>
        <source>Uninstall Tarvel?</source>
        <translation>卸载 Tarvel？</translation>
    </message>
    <message>
        <source>Uninstall “%1”?</source>
        <translation>卸载“%1”？</translation>
    </message>
    <message>
        <source>Uninstall “%1”…</source>
        <translation>卸载“%1”…</translation>
    </message>
    <message>
        <source>Uninstall</source>
        <translation>卸载</translation>
    </message>
    <message>
        <source>Uninstalled “%1”</source>
        <translation>已卸载“%1”</translation>
    </message>
    <message>
        <source>Uninstalling “%1”…</source>
        <translation>正在卸载“%1”…</translation>
    </message>
    <message>
        <source>Usually a few seconds.</source>
        <translation>通常几秒钟就好。</translation>
    </message>
    <message>
        <source>“%1” added to Launchpad</source>
        <translation>“%1”已添加到启动台</translation>
    </message>
    <message>
        <source>“%1” force-stopped</source>
        <translation>已强制停止“%1”</translation>
    </message>
    <message>
        <source>“%1” has no cache to clear</source>
        <translation>“%1”没有可清除的缓存</translation>
    </message>
    <message>
        <source>“%1” removed from Launchpad</source>
        <translation>“%1”已从启动台移除</translation>
    </message>
    <message>
        <source>An app with this name is installed with a different signature: uninstall it first</source>
        <translation>已装的同名应用签名不同：先卸载它再安装</translation>
    </message>
    <message>
        <source>A newer version is installed: uninstall it first to go back</source>
        <translation>已经装了更新的版本，不能装回旧版本（可先卸载）</translation>
    </message>
    <message>
        <source>This APK has no 64-bit ARM code (only x86 or 32-bit): it cannot run on this Mac</source>
        <translation>这个 APK 没有 64 位 ARM 版的代码（只有 x86 或 32 位），在 Mac 上运行不了</translation>
    </message>
    <message>
        <source>This app needs a newer Android version</source>
        <translation>这个应用要求更新的 Android 版本</translation>
    </message>
    <message>
        <source>This app was made for a very old Android and cannot be installed</source>
        <translation>这个应用是为很旧的 Android 写的，系统不允许安装</translation>
    </message>
    <message>
        <source>This app comes in several parts: drop its .apks or .xapk, or all of its APKs at once</source>
        <translation>这个应用要整套安装：请拖入 .apks 或 .xapk，或一次拖入它的全部 APK</translation>
    </message>
    <message>
        <source>The APK is not signed or its signature is broken: it may have been altered</source>
        <translation>APK 没有签名或签名有问题，可能被改动过</translation>
    </message>
    <message>
        <source>This is a test-only build and cannot be installed</source>
        <translation>这是只供开发测试的版本，不能直接安装</translation>
    </message>
    <message>
        <source>Conflicts with an installed app (%1)</source>
        <translation>和已装的某个应用冲突（%1）</translation>
    </message>
    <message>
        <source>This app needs a system part or hardware Tarvel does not have</source>
        <translation>这个应用需要 Tarvel 里没有的系统组件或硬件</translation>
    </message>
    <message>
        <source>The file is damaged or not a valid APK</source>
        <translation>文件已损坏，或不是有效的 APK</translation>
    </message>
    <message>
        <source>No APK found in %1</source>
        <translation>%1 里没有找到 APK</translation>
    </message>
</context>
</TS>
