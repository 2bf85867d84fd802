// Team chat: rooms, messages, reactions, drafts, search and typing notices.
import { invokeCommand } from '../shell/commands';
import type {
  AttachmentMeta,
  ChatMessageView,
  ChatReactionView,
  ChatRoomSummary,
  ChatRoomView,
  ChatSearchHit,
  LanPeer,
  OrgMemberMirrorRow,
} from '../shell/generated/commands';

export type { AttachmentMeta, ChatMessageView, ChatReactionView, ChatRoomSummary, ChatRoomView, ChatSearchHit, LanPeer, OrgMemberMirrorRow };
export { chatAttachmentBytes, saveChatAttachmentAs, saveChatAttachmentForOpen, uploadChatAttachment } from './chatAttachments';

export const listChatRooms = () => invokeCommand('chat_list_rooms', {});
export const listChatMessages = (roomId: string, before: string | null, limit: number) => invokeCommand('chat_list_messages', { roomId, before, limit });
export const listChatReactions = (roomId: string) => invokeCommand('chat_list_reactions', { roomId });
export const searchChat = (query: string) => invokeCommand('chat_search', { query, roomId: null });
export const sendTyping = (roomId: string) => invokeCommand('chat_typing', { roomId });
export const getChatDraft = (roomId: string) => invokeCommand('chat_get_draft', { roomId });
export const setChatDraft = (roomId: string, body: string) => invokeCommand('chat_set_draft', { roomId, body });
export const clearChatDraft = (roomId: string) => invokeCommand('chat_clear_draft', { roomId });
export const addChatRoomMembers = (roomId: string, newUserIds: string[]) => invokeCommand('chat_add_room_members', { roomId, newUserIds });

export const sendChatMessage = (roomId: string, kind: string, body: string | null, attachment: AttachmentMeta | null) =>
  invokeCommand('chat_send_message', { roomId, kind, body, attachment });
export const editChatMessage = (roomId: string, messageId: string, body: string) => invokeCommand('chat_edit_message', { roomId, messageId, body });
export const deleteChatMessage = (roomId: string, messageId: string) => invokeCommand('chat_delete_message', { roomId, messageId });
export const toggleChatReaction = (roomId: string, messageId: string, emoji: string) => invokeCommand('chat_toggle_reaction', { roomId, messageId, emoji });
export const markChatRead = (roomId: string, upToSentAt: string) => invokeCommand('chat_mark_read', { roomId, upToSentAt });
export const openDirectRoom = (otherUserId: string) => invokeCommand('chat_get_or_create_direct_room', { otherUserId });
export const createGroupRoom = (title: string, memberUserIds: string[]) => invokeCommand('chat_create_group_room', { title, memberUserIds });
export const leaveChatRoom = (roomId: string) => invokeCommand('chat_leave_room', { roomId });
export const listChatMembers = () => invokeCommand('org_member_mirror_list', {});
