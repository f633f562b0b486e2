// The page's views, in tab order. A view is one file (or folder) under views/ exporting a component;
// listing it here gives it a tab. The `id` is also the value of ?tab= and of showTab().
import type { ComponentType } from 'preact';
import { AccountsView } from './AccountsView';
import { ConvertView } from './ConvertView';
import { DownloadsView } from './DownloadsView';
import { HelpView } from './HelpView';
import { GifView } from './GifView';
import { HistoryView } from './HistoryView';
import { LinkCardView } from './LinkCardView';
import { ImageView } from './ImageView';
import { MediaInfoView } from './MediaInfoView';
import { PlayerView } from './PlayerView';
import { SettingsView } from './SettingsView';

export interface ViewEntry {
  id: string;
  title: string;
  component: ComponentType<{ active: boolean }>;
}

export const VIEWS: ViewEntry[] = [
  { id: 'downloads', title: 'Downloads', component: DownloadsView },
  { id: 'linkcard', title: 'Link card', component: LinkCardView },
  { id: 'convert', title: 'Convert', component: ConvertView },
  { id: 'gif', title: 'GIF', component: GifView },
  { id: 'images', title: 'Images', component: ImageView },
  { id: 'mediainfo', title: 'Media info', component: MediaInfoView },
  { id: 'player', title: 'Player', component: PlayerView },
  { id: 'history', title: 'History', component: HistoryView },
  { id: 'accounts', title: 'Accounts', component: AccountsView },
  { id: 'settings', title: 'Settings', component: SettingsView },
  { id: 'help', title: 'Help', component: HelpView },
];
